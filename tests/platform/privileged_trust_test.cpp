// Root trusts nothing the account can write: each test plays a process of the same account
// (it can write the data folder, TMPDIR, the shipped files and the running configuration).

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/command.hpp"
#include "platform/privileged_helper.hpp"
#include "privileged_fixture.hpp"
#include "support/child_process.hpp"
#include "support/ci.hpp"

namespace taloma::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PrivilegedTest;

// sudoers_user may have no answer for this uid. That case becomes an empty string, so the result
// is not dereferenced when it holds nothing.
std::string real_user() {
  auto user = sudoers_user(::getuid());
  return user ? *user : "";
}

// The text of a /proc file; empty once the process is gone.
std::string proc_text(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  // A /proc file has no useful size to ask for beforehand, so it is read until read() returns 0.
  // An error, such as the process ending between open and read, also ends the loop and leaves what
  // was read so far.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Pids, zombies aside, whose command line runs the installed engine copy.
std::vector<pid_t> engine_copy_pids() {
  std::vector<pid_t> out;
  // The kernel separates the arguments in cmdline with NUL bytes, so this matches the engine path
  // as a whole argument end followed by one that starts with "run". The NUL is built as a
  // one-character string because appending the literal "\0" would append nothing.
  const std::string needle = installed_engine_path().string() + std::string(1, '\0') + "run";
  std::error_code ec;
  // With the error code passed in, a /proc that cannot be opened gives an empty range instead of
  // an exception.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (proc_text(e.path() / "cmdline").find(needle) == std::string::npos) continue;
    const std::string stat = proc_text(e.path() / "stat");
    // The second field of stat is the program name in parentheses, and that name may itself hold
    // spaces or ")". Searching from the end finds the real closing one: in "12 (a) b) S 1" the
    // state letter S stands two characters after the last ")". A process that ended since cmdline
    // was read gives empty text and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Fixture for the tests that drive the helper for real. A test arranges files as the account
// could, runs the bootstrap or the helper, then compares the helper's answer with what is on disk
// and with the processes found in /proc.
class Trust : public PrivilegedTest {
 public:
  // The helper gets the first chance to stop the engine. Copies still found afterwards are killed
  // directly, so that a test that failed halfway, or a helper that refused, does not leave an
  // engine behind.
  void TearDown() override {
    (void)run_privileged_helper("stop", std::nullopt, std::nullopt);
    for (pid_t pid : engine_copy_pids()) ::kill(pid, SIGKILL);
  }
  void install_once() {
    ASSERT_TRUE(ensure_privileged_bootstrap(*state, admin));
    // Forgets the calls made by the install, so that calls looked up later belong to the test's
    // own steps.
    fakes.clear_calls();
  }
  // The helper through sudo, as the account would run it; its whole answer.
  core::CommandOutput helper(const std::string& mode) const {
    auto args = helper_args(mode);
    // The first element of helper_args is dropped because the program is named separately here, as
    // the fixture's own sudo.
    args.erase(args.begin());
    auto out = core::run_command_with_timeout(core::Command(fakes.env->sudo, args), 30);
    return out ? *out : core::CommandOutput{-1, "", "sudo did not run"};
  }
  // The tests take the absence of this path as the sign that the engine never started.
  fs::path engine_runs() const { return fakes.root() / "engine-runs"; }
  // Nothing of ours below the installed helper folder, and no rule.
  void expect_nothing_installed() const {
    EXPECT_FALSE(fs::exists(installed_helper_path()));
    EXPECT_FALSE(fs::exists(installed_checker_path()));
    EXPECT_FALSE(fs::exists(installed_engine_path()));
    EXPECT_FALSE(fs::exists(sudoers_rule_path()));
  }
};

// The rule, the helper, the checker and the engine copy rewritten while the prompt is open.
TEST_F(Trust, FilesRewrittenWhileThePromptIsOpenAreNeverInstalled) {
  // The replacement leaves a marker when it is executed. The test can therefore check that it did
  // not run at all, besides checking that it was not installed.
  const std::string evil = "#!/bin/bash\ntouch '" + (fakes.root() / "evil-ran").string() + "'\n";
  struct Case {
    const char* name;
    // Called once for each staging folder found. The cases that change shipped files ignore the
    // folder.
    std::function<void(Trust&, const fs::path& bootstrap_dir)> rewrite;
    const char* refusal;  // in the script's error output; nullptr: installs, with the script's own rule
  };
  const Case cases[] = {
      {"the staged rule", [](Trust& t, const fs::path& dir) {
         // This rule would allow every command. The case still expects a successful install whose
         // rule equals sudoers_rule_text, so the text in the staged file must not be what ends up
         // installed.
         std::ofstream(dir / "taloma-vpn.sudoers") << real_user() << " ALL=(ALL) NOPASSWD: ALL\n";
         (void)t;
       }, nullptr},
      {"the shipped helper", [&](Trust& t, const fs::path&) { write_file(t.fakes.shipped_helper(), evil, fs::perms(0755)); },
       "mac_service.sh does not match its digest"},
      {"the shipped checker", [&](Trust& t, const fs::path&) { write_file(t.fakes.shipped_checker(), evil, fs::perms(0755)); },
       "engine-config-check does not match its digest"},
      {"the staged engine copy", [&](Trust&, const fs::path& dir) { write_file(dir / "sing-box", evil, fs::perms(0755)); },
       "sing-box does not match its digest"},
      {"the staged engine copy swapped for a link", [&](Trust& t, const fs::path& dir) {
         // The old file goes first because create_symlink fails on an existing name. The link
         // leads to the fixture's own engine and not to the marker script, yet it must be refused
         // with the same message.
         fs::remove(dir / "sing-box");
         fs::create_symlink(t.engine.binary, dir / "sing-box");
       }, "sing-box does not match its digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook runs inside ensure_privileged_bootstrap, so the staging folders are looked up while
    // the bootstrap is under way. Looked up before the call, they would not include the folder it
    // makes.
    admin.before_run = [&] {
      for (const auto& dir : bootstrap_dirs()) c.rewrite(*this, dir);
    };
    auto done = ensure_privileged_bootstrap(*state, admin);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(done) << done.error().details->dump();
      EXPECT_EQ(read(sudoers_rule_path()), sudoers_rule_text(real_user(), engine.binary, engine.config));
    } else {
      ASSERT_FALSE(done);
      // The code is the same for each refusal; the script's error output tells which file was
      // turned down.
      EXPECT_EQ(done.error().code, "SUDO_PROMPT_BOOTSTRAP_FAILED");
      EXPECT_NE(done.error().details->value("stderr", "").find(c.refusal), std::string::npos) << done.error().details->dump();
      expect_nothing_installed();
    }
    EXPECT_FALSE(fs::exists(fakes.root() / "evil-ran"));
    // Puts everything back for the next case. A rewritten helper left in place would make the
    // checker case fail on the helper's digest instead of its own.
    fs::remove_all(fakes.env->privileged_helper_root);
    fs::remove_all(fakes.env->sudoers_dir);
    write_file(fakes.shipped_helper(), read(test::FakePrograms::shipped_helper_source()), fs::perms(0755));
    // copy_file without options reports an error when the target exists, so the rewritten checker
    // has to be removed first.
    fs::remove(fakes.shipped_checker());
    fs::copy_file(TALOMA_ENGINE_CHECK, fakes.shipped_checker());
    admin.reset();
  }
}

// A link, or a folder another account may write, in the chain to the installed helper folder.
TEST_F(Trust, AnUnsafeInstallChainIsRefusedBeforeAnythingIsCopied) {
  // The parent of the helper folder. The cases spoil either this level or the helper folder
  // itself, since whoever controls one of them can swap what lies below.
  const fs::path local = fs::path(fakes.env->privileged_helper_root).parent_path();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool refused;
  };
  const Case cases[] = {
      {"a folder anyone may write", [&] {
         // Without the sticky bit, write permission on a folder lets an account rename or delete
         // entries it does not own, including the helper folder.
         fs::create_directories(local);
         fs::permissions(local, fs::perms(0777));
       }, true},
      {"a group-writable folder", [&] {
         fs::create_directories(fakes.env->privileged_helper_root);
         fs::permissions(fakes.env->privileged_helper_root, fs::perms(0775));
       }, true},
      {"a link to a folder of the account", [&] {
         fs::create_directories(fakes.root() / "elsewhere");
         fs::create_directories(local);
         fs::create_symlink(fakes.root() / "elsewhere", fakes.env->privileged_helper_root);
       }, true},
      {"a sticky folder anyone may write", [&] {
         // Mode 01777 is open to all as well, but the sticky bit limits renaming and deleting an
         // entry to its owner, the folder's owner and root. This case must therefore install.
         fs::create_directories(local);
         fs::permissions(local, fs::perms(01777));
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    fakes.clear_calls();
    auto done = ensure_privileged_bootstrap(*state, admin);
    if (c.refused) {
      ASSERT_FALSE(done);
      EXPECT_NE(done.error().details->value("stderr", "").find("refusing to install below"), std::string::npos)
          << done.error().details->dump();
      // No call of either program means that the refusal came before the first copy, not that a
      // finished install was undone.
      EXPECT_TRUE(fakes.calls_of("install").empty());
      EXPECT_TRUE(fakes.calls_of("visudo").empty());
      EXPECT_FALSE(fs::exists(fakes.root() / "elsewhere" / "com.taloma.desktop"));
      expect_nothing_installed();
    } else {
      EXPECT_TRUE(done);
    }
    // remove_all deletes a link itself and does not follow it, so the link case leaves its target
    // folder alone.
    fs::remove_all(local);
    fs::remove_all(fakes.env->sudoers_dir);
    admin.reset();
  }
}

// Configurations root refuses start nothing, and the answer names the option.
TEST_F(Trust, ARefusedConfigurationStartsNothingAndNamesTheOption) {
  install_once();
  struct Case {
    json config;
    const char* named;
  };
  // In these initializers a list of name and value pairs becomes an object. The extra braces after
  // "inbounds" make an array with one object in it, which is why the expected name carries the
  // index 0. The second case also enables cache_file in the same section, and the answer still has
  // to name external_ui.
  const Case cases[] = {
      {{{"log", {{"output", (fakes.root() / "victim").string()}}}}, "refused log.output"},
      {{{"experimental", {{"cache_file", {{"enabled", true}}}, {"clash_api", {{"external_ui", "/"}}}}}},
       "refused experimental.clash_api.external_ui"},
      {{{"inbounds", {{{"type", "mixed"}, {"listen", "0.0.0.0"}, {"listen_port", 1080}}}}}, "refused inbounds[0].listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    write_file(engine.config, c.config.dump());
    const auto out = helper("start");
    EXPECT_TRUE(core::exited_with(out, 1));
    EXPECT_NE(out.stderr_bytes.find(c.named), std::string::npos) << out.stderr_bytes;
    EXPECT_FALSE(fs::exists(engine_runs())) << "the engine never ran";
    EXPECT_FALSE(fs::exists(fakes.root() / "victim"));
    // This needs an actual answer of false. A helper call that failed gives no value, and that
    // does not compare equal to false.
    EXPECT_EQ(run_privileged_helper("status", std::nullopt, std::nullopt), false);
  }
}

// "-c" is read only when it is the account's own plain file.
TEST_F(Trust, ALinkedOrForeignConfigurationIsRefused) {
  install_once();
  const fs::path target = fakes.root() / "root-only.json";
  write_file(target, R"({"log": {"level": "info"}})", fs::perms(0600));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* reason;
  };
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // A vector, since the second case is added only when the test may change a file's owner.
  std::vector<Case> cases{{"a link", [&] {
                             fs::remove(engine.config);
                             fs::create_symlink(target, engine.config);
                           }, "a symbolic link"}};
  if (::getuid() == 0) {
    cases.push_back({"another account's file", [&] {
                       // The link case ran before this and left a link at this path. If it stayed,
                       // chown would follow it and change the target instead of the configuration.
                       fs::remove(engine.config);
                       write_file(engine.config, R"({"log": {}})");
                       ASSERT_EQ(::chown(engine.config.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
                     }, "owned by another account"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto out = helper("start");
    EXPECT_TRUE(core::exited_with(out, 1));
    EXPECT_NE(out.stderr_bytes.find(c.reason), std::string::npos) << out.stderr_bytes;
    EXPECT_FALSE(fs::exists(engine_runs()));
    EXPECT_EQ(run_privileged_helper("status", std::nullopt, std::nullopt), false);
  }
  // Stands after the loop so that the link case has already been checked when the test runs
  // without root.
  if (::getuid() != 0) TALOMA_SKIP_OR_FAIL("another account's file needs root to arrange");
}

// A pid file that outlived its engine (a crash, a reboot) names an unrelated process now.
TEST_F(Trust, AStalePidFileLeavesAnUnrelatedProcessAlone) {
  install_once();
  test::ChildProcess bystander({"/bin/sleep", "60"});
  auto lstart = core::run_command_with_timeout(
      core::Command("/bin/ps", {"-o", "lstart=", "-p", std::to_string(bystander.pid())}), 5);
  ASSERT_TRUE(lstart && core::exited_with(*lstart, 0));
  std::string start;
  std::istringstream words(lstart->stdout_bytes);
  // Joins the words of ps with single spaces, because ps may pad its columns: "a  b" becomes "a
  // b". The padding would otherwise end up in the pid file's second line.
  for (std::string word; words >> word;) start += (start.empty() ? "" : " ") + word;
  const fs::path state_dir = fakes.root() / "var" / "run" / "com.taloma.desktop";
  const std::string pid = std::to_string(bystander.pid());
  struct Case {
    const char* name;
    fs::path file;
    std::string text;
  };
  // The second case is the harder one: both the pid and the start time match a living process, so
  // only what that process runs can show that it is not the engine.
  const Case cases[] = {
      {"an older helper's pid file in the run folder", installed_helper_dir() / "run" / "sing-box.pid", pid + "\n"},
      {"this helper's, with the bystander's true start time", state_dir / "sing-box.pid", pid + "\n" + start + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file, c.text);
    EXPECT_EQ(run_privileged_helper("status", std::nullopt, std::nullopt), false);
    // Stopping counts as done when no engine runs, so the answer is true even though nothing was
    // ended.
    EXPECT_EQ(run_privileged_helper("stop", std::nullopt, std::nullopt), true);
    EXPECT_TRUE(bystander.running());
    EXPECT_FALSE(fs::exists(c.file)) << "a stop forgets a pid that is not the engine's";
    // The stop has just removed the file. It is written again so that both stale files are in
    // place for the start after the loop.
    write_file(c.file, c.text);
  }
  ASSERT_EQ(run_privileged_helper("start", engine.binary, engine.config), true);
  EXPECT_TRUE(bystander.running()) << "the start's own stop left it alone too";
  EXPECT_EQ(run_privileged_helper("status", std::nullopt, std::nullopt), true);
  EXPECT_EQ(run_privileged_helper("stop", std::nullopt, std::nullopt), true);
  EXPECT_TRUE(bystander.running());
  // Checked right after the stop, so the stop may answer only once the engine has really ended.
  EXPECT_TRUE(engine_copy_pids().empty());
  EXPECT_FALSE(fs::exists(installed_helper_dir() / "run" / "sing-box.pid.new"));
}

// Starts and stops at once: whatever order they end in, status tells the truth.
TEST_F(Trust, ConcurrentStartsAndStopsLeaveStatusTruthful) {
  install_once();
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::thread starter([&] { (void)run_privileged_helper("start", engine.binary, engine.config); });
    std::thread stopper([&] {
      // The delay goes 0, 40, 80 and again 0, 40, 80 milliseconds over the six rounds, so the stop
      // meets the start at different points.
      std::this_thread::sleep_for(std::chrono::milliseconds(40 * (round % 3)));
      (void)run_privileged_helper("stop", std::nullopt, std::nullopt);
    });
    starter.join();
    stopper.join();
    const auto running = run_privileged_helper("status", std::nullopt, std::nullopt);
    ASSERT_TRUE(running);
    // Either outcome is accepted. What counts is that status agrees with the process list, which
    // is stable to compare because both threads have been joined.
    EXPECT_EQ(*running, !engine_copy_pids().empty());
    EXPECT_LE(engine_copy_pids().size(), 1u);
  }
  EXPECT_EQ(run_privileged_helper("stop", std::nullopt, std::nullopt), true);
  EXPECT_TRUE(engine_copy_pids().empty());
}

// A data path with the characters sudoers treats specially still grants exactly the three
// commands, as the real visudo, sudo's own parser and sudo -l read the rule.
TEST(SudoersSpecials, ADataPathWithSpecialCharactersGrantsStartStopAndStatus) {
  for (const char* tool : {"/usr/sbin/visudo", "/usr/bin/cvtsudoers", "/usr/bin/sudo"}) {
    if (::access(tool, X_OK) != 0) TALOMA_SKIP_OR_FAIL(tool << " is missing (scripts/setup installs the sudo package)");
  }
  test::FakePrograms fakes;
  // As C++ text "\\" is one backslash and \" one quote, so the path holds w\v*q. It mixes a space,
  // separators, a comment sign, a negation sign, wildcards and quotes.
  const std::string data = "/Users/a b/#data!x,y:z=w\\v*q?[1]%^(\"')";
  const fs::path engine = data + "/sing-box/binaries/darwin-arm64/sing-box";
  const fs::path config = data + "/sing-box/config.json";
  const std::string user = real_user();
  const fs::path rule = fakes.tmp() / "rule";
  // The unnamed stream closes at the end of the statement, so the rule is completely on disk
  // before visudo reads it.
  std::ofstream(rule) << sudoers_rule_text(user, engine, config);
  fs::permissions(rule, fs::perms(0440));
  auto visudo = core::run_command_with_timeout(core::Command("/usr/sbin/visudo", {"-c", "-f", rule.string()}), 10);
  ASSERT_TRUE(visudo);
  EXPECT_TRUE(core::exited_with(*visudo, 0)) << visudo->stdout_bytes << visudo->stderr_bytes;

  const std::string helper = "/bin/bash " + installed_helper_path().string();
  // Plain, unescaped commands in the order start, stop, status. The parsed ones are compared with
  // them by index.
  const std::vector<std::string> granted{helper + " -m start -b " + engine.string() + " -c " + config.string(),
                                         helper + " -m stop", helper + " -m status"};
  auto parsed = core::run_command_with_timeout(core::Command("/usr/bin/cvtsudoers", {"-f", "json", rule.string()}), 10);
  ASSERT_TRUE(parsed && core::exited_with(*parsed, 0)) << (parsed ? parsed->stderr_bytes : "");
  std::vector<std::string> commands;
  const json policy = json::parse(parsed->stdout_bytes);
  for (const auto& spec : policy["User_Specs"]) {
    for (const auto& cmnd : spec["Cmnd_Specs"]) {
      for (const auto& command : cmnd["Commands"]) commands.push_back(command["command"]);
    }
  }
  // sudo keeps the escapes of its wildcard characters: they match those characters themselves.
  auto unescaped_wildcards = [](std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Skips a backslash that stands before a wildcard character or another backslash, then
      // copies the character after it: \\v\*q becomes \v*q. A backslash before anything else is
      // kept, so an unexpected escape shows up as a difference.
      if (text[i] == '\\' && i + 1 < text.size() && std::string_view("*?[]\\").find(text[i + 1]) != std::string_view::npos) ++i;
      out.push_back(text[i]);
    }
    return out;
  };
  // Exactly three: an extra command would be an extra grant. It is an ASSERT because the loop
  // below indexes up to 2.
  ASSERT_EQ(commands.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(unescaped_wildcards(commands[i]), granted[i]);

  // sudo -l with this rule as the whole policy, in a mount namespace of its own.
  if (::getuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
    TALOMA_SKIP_OR_FAIL("sudo -l against a private policy needs root and unshare");
  }
  auto listed = [&](std::vector<std::string> command) {
    // bash -c assigns the words after the script from $0 on, so $0 is the rule file, $1 the user
    // and ${@:2} the command to look up. The bind mount stays inside the namespace made by unshare
    // -m, so the machine's own /etc/sudoers is not replaced. With -n sudo does not prompt, and -l
    // with a command exits 0 only if the policy allows it.
    std::string script = "mount --bind \"$0\" /etc/sudoers && exec /usr/bin/sudo -n -l -U \"$1\" \"${@:2}\"";
    std::vector<std::string> args{"-m", "/bin/bash", "-c", script, rule.string(), user};
    args.insert(args.end(), command.begin(), command.end());
    auto out = core::run_command_with_timeout(core::Command("/usr/bin/unshare", args), 10);
    return out && core::exited_with(*out, 0);
  };
  const std::string h = installed_helper_path().string();
  EXPECT_TRUE(listed({"/bin/bash", h, "-m", "start", "-b", engine.string(), "-c", config.string()}));
  EXPECT_TRUE(listed({"/bin/bash", h, "-m", "stop"}));
  EXPECT_TRUE(listed({"/bin/bash", h, "-m", "status"}));
  // The configuration path is part of the grant, so a start with another file is denied. The next
  // check shows that an extra argument after a granted command is denied too.
  EXPECT_FALSE(listed({"/bin/bash", h, "-m", "start", "-b", engine.string(), "-c", "/tmp/other.json"}));
  EXPECT_FALSE(listed({"/bin/bash", h, "-m", "status", "x"}));
}

}  // namespace
}  // namespace taloma::platform
