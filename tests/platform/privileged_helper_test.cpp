/*
 * Exercises the way from a start, stop or status request down to the root helper: the engine's
 * digest is checked, the helper and its sudoers rule are installed behind one admin prompt, and
 * later runs go through sudo without one. Fake programs record their argument lists, so many tests
 * compare exact call sequences, and the fake admin shell records the scripts that would have
 * prompted. Installed files, the rule and these records are shared within a test, so tests that
 * loop over cases restore what a case changed before the next one.
 */
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "platform/privileged_helper.hpp"
#include "platform/shell_text.hpp"
#include "privileged_fixture.hpp"
#include "rt/clock.hpp"

namespace taloma::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PrivilegedTest;
using Call = test::FakePrograms::Call;

// An empty name stands for no usable account, so callers can build the expected rule text without
// unwrapping a result.
std::string real_user() {
  auto user = sudoers_user(::getuid());
  return user ? *user : "";
}

// --------------------------------------------------------------- bootstrap

class Bootstrap : public PrivilegedTest {
 public:
  // Every fake run of the first start with root's staging folder written as "<stage>".
  std::vector<Call> calls_with_stage_named() const {
    // The staging folder's name is not known beforehand, so it is learnt from the visudo call,
    // whose last argument is the rule file inside that folder. Without such a call the arguments
    // stay as recorded.
    auto calls = fakes.calls();
    fs::path stage;
    for (const auto& c : calls) {
      if (c.front() == "visudo") stage = fs::path(c.back()).parent_path();
    }
    for (auto& c : calls) {
      for (auto& a : c) {
        // Only the prefix is replaced, so "<folder>/rule" becomes "<stage>/rule". The test for an
        // empty stage matters because every string starts with the empty string.
        if (!stage.empty() && a.starts_with(stage.string())) a = "<stage>" + a.substr(stage.string().size());
      }
    }
    return calls;
  }
  // Staging folders root left in the installed helper folder.
  static std::vector<fs::path> stage_dirs() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code the iterator does not throw on a missing folder but yields nothing, so
    // the list is empty before the first install.
    for (const auto& e : fs::directory_iterator(installed_helper_dir(), ec)) {
      if (e.path().filename().string().starts_with(".stage")) out.push_back(e.path());
    }
    return out;
  }
  // Expects that nothing is installed and that the admin shell has recorded no script yet,
  // otherwise the count of one fails. The recorded calls are cleared so that a test sees only what
  // follows. A failed ASSERT here leaves only this function, not the calling test.
  void install_once() {
    ASSERT_TRUE(ensure_privileged_bootstrap(*state, admin));
    ASSERT_EQ(admin.scripts().size(), 1u);
    fakes.clear_calls();
  }
};

TEST_F(Bootstrap, FirstStartInstallsOnceThenRunsWithoutPrompt) {
  ASSERT_TRUE(privileged_start_job(*state, admin, engine.binary, engine.config));
  const std::string dir = installed_helper_dir().string();
  const std::string rule = sudoers_rule_path().string();
  // The order carries the meaning. The check without a prompt comes first and fails, as nothing is
  // installed. visudo then accepts the staged rule before any staged file is put in place, and the
  // rule is installed last, so password-less sudo begins only once the helper, checker and engine
  // copy are there.
  const std::vector<Call> expected{
      sudo_check(),
      {"install", "-d", "-o", "root", "-g", "root", "-m", "755", dir},
      {"visudo", "-c", "-f", "<stage>/rule"},
      {"install", "-o", "root", "-g", "root", "-m", "755", "<stage>/mac_service.sh", installed_helper_path().string()},
      {"install", "-o", "root", "-g", "root", "-m", "755", "<stage>/engine-config-check", installed_checker_path().string()},
      {"install", "-o", "root", "-g", "root", "-m", "755", "<stage>/sing-box", installed_engine_path().string()},
      {"install", "-d", "-o", "root", "-g", "root", "-m", "755", fakes.env->sudoers_dir},
      {"install", "-o", "root", "-g", "root", "-m", "440", "<stage>/rule", rule},
      helper_args("start"),
  };
  EXPECT_EQ(calls_with_stage_named(), expected);
  EXPECT_TRUE(stage_dirs().empty());
  EXPECT_EQ(read(installed_helper_path()), read(fakes.shipped_helper()));
  EXPECT_EQ(read(installed_checker_path()), read(fakes.shipped_checker()));
  EXPECT_EQ(read(installed_engine_path()), read(engine.binary));
  EXPECT_EQ(mode_of(rule), 0440u);
  EXPECT_EQ(read(rule), sudoers_rule_text(real_user(), engine.binary, engine.config));
  EXPECT_TRUE(bootstrap_dirs().empty());
  EXPECT_TRUE(privileged_status_job());

  fakes.clear_calls();
  ASSERT_TRUE(privileged_stop_job(*state, admin));
  ASSERT_TRUE(privileged_start_job(*state, admin, engine.binary, engine.config));
  EXPECT_EQ(admin.scripts().size(), 1u) << "no second prompt";
  // Both the stop and the second start repeat the check, find the install current and go straight
  // to the helper.
  EXPECT_EQ(fakes.calls(), (std::vector<Call>{sudo_check(), helper_args("stop"), sudo_check(), helper_args("start")}));
  ASSERT_TRUE(privileged_stop_job(*state, admin));
}

TEST_F(Bootstrap, PromptsAgainOnlyWhenSomethingInstalledIsNotCurrent) {
  struct Case {
    const char* name;
    // Spoils one part of a finished install, or nothing at all in the first case.
    std::function<void(Bootstrap&)> change;
    BootstrapFor purpose;
    // Prompts expected on top of the one made by install_once.
    std::size_t prompts;
  };
  const Case cases[] = {
      {"everything current", [](Bootstrap&) {}, BootstrapFor::Start, 0},
      {"shipped helper one byte changed", [](Bootstrap& t) { write_file(t.fakes.shipped_helper(), read(t.fakes.shipped_helper()) + "\n"); },
       BootstrapFor::Start, 1},
      {"installed helper missing", [](Bootstrap&) { fs::remove(installed_helper_path()); }, BootstrapFor::Start, 1},
      {"shipped checker changed", [](Bootstrap& t) { write_file(t.fakes.shipped_checker(), "#!/bin/bash\n", fs::perms(0755)); },
       BootstrapFor::Stop, 1},
      {"rule missing", [](Bootstrap&) { fs::remove(sudoers_rule_path()); }, BootstrapFor::Stop, 1},
      {"user's engine updated", [](Bootstrap& t) {
         t.write_engine(stand_in_engine(t.fakes.root() / "engine-runs") + "# v2\n");
         // The digest must follow the new file. Otherwise the start would be refused for a
         // mismatch before it came to a prompt.
         t.vouch_for_engine();
       }, BootstrapFor::Start, 1},
      {"a stop does not need the engine copy", [](Bootstrap& t) {
         // The configured digest is left stale here, so success also shows that a stop does not
         // check the engine against it.
         t.write_engine("#!/bin/bash\n# v3\n");
       }, BootstrapFor::Stop, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_once();
    c.change(*this);
    ASSERT_TRUE(ensure_privileged_bootstrap(*state, admin, c.purpose));
    // One prompt comes from install_once, so a case with prompts = 1 must end at 2.
    EXPECT_EQ(admin.scripts().size(), 1 + c.prompts);
    // Once reinstalled, the same check is satisfied without a prompt.
    ASSERT_TRUE(ensure_privileged_bootstrap(*state, admin, c.purpose));
    EXPECT_EQ(admin.scripts().size(), 1 + c.prompts);
    // From here on everything goes back to the state before the first install, because the next
    // install_once expects exactly one prompt.
    fs::remove_all(fakes.env->privileged_helper_root);
    fs::remove_all(fakes.env->sudoers_dir);
    write_file(fakes.shipped_helper(), read(test::FakePrograms::shipped_helper_source()));
    // copy_file refuses to overwrite, and one case has replaced this file.
    fs::remove(fakes.shipped_checker());
    fs::copy_file(TALOMA_ENGINE_CHECK, fakes.shipped_checker());
    write_engine(stand_in_engine(fakes.root() / "engine-runs"));
    // Must come after the engine is written, because it hashes the file as it is now.
    vouch_for_engine();
    admin.reset();
  }
}

TEST_F(Bootstrap, DismissedPromptFailsAndLeavesNothingBehind) {
  log::CaptureSink logs;
  // Makes the fake pkexec behave like a prompt the user closed, which ends with status 126.
  fakes.set_knob("pkexec_dismiss");
  auto shell = make_linux_admin_shell();
  auto started = privileged_start_job(*state, *shell, engine.binary, engine.config);
  ASSERT_FALSE(started);
  const auto& error = started.error();
  EXPECT_EQ(error.code, "SUDO_PROMPT_BOOTSTRAP_FAILED");
  EXPECT_EQ(error.message, "macOS privileged runtime command failed");
  const auto pkexec_calls = fakes.calls_of("pkexec");
  ASSERT_EQ(pkexec_calls.size(), 1u);
  // The first recorded word is the program name; the error details list it separately as the
  // command.
  const std::vector<std::string> args(pkexec_calls[0].begin() + 1, pkexec_calls[0].end());
  // Here stderr has lost its trailing newline, while the log line checked below keeps it, written
  // out as a backslash and an n.
  EXPECT_EQ(error.details, (json{{"command", fakes.env->pkexec},
                                 {"args", args},
                                 {"status", 126},
                                 {"stdout", ""},
                                 {"stderr", "Error executing command as another user: Request dismissed"}}));
  EXPECT_EQ(logs.count_containing(
                "[vpn] Linux privileged bootstrap via pkexec failed status=Some(126) stdout=String(\"\") "
                "stderr=String(\"Error executing command as another user: Request dismissed\\n\")"),
            1u);
  auto records = logs.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, log::Level::Error);
  EXPECT_EQ(records.back().target, "taloma_wevra_lib::platform::linux");
  EXPECT_TRUE(bootstrap_dirs().empty());
  EXPECT_FALSE(fs::exists(installed_helper_path()));
  EXPECT_TRUE(fakes.calls_of("sudo").size() == 1) << "only the check, no helper run";
}

// The macOS form end to end through the fake osascript: a shipped helper path with a single
// quote, a backslash and a double quote survives both the shell quoting and the AppleScript string.
TEST_F(Bootstrap, AppleScriptFormCarriesAwkwardPathsIntact) {
  // The folder name holds one of each character that either quoting layer has to treat specially.
  const fs::path odd = fakes.root() / "Res 'q' \\b \"d\"";
  fs::create_directories(odd / "macos" / "scripts");
  fs::copy_file(fakes.shipped_helper(), odd / "macos" / "scripts" / "mac_service.sh");
  fs::copy_file(fakes.shipped_checker(), odd / "macos" / "scripts" / "engine-config-check");
  fakes.env->resource_dir = odd.string();
  fakes.apply();
  auto shell = make_macos_admin_shell();
  ASSERT_TRUE(ensure_privileged_bootstrap(*state, *shell));
  EXPECT_EQ(read(installed_helper_path()), read(fakes.shipped_helper()));
  const auto osascript_calls = fakes.calls_of("osascript");
  ASSERT_EQ(osascript_calls.size(), 1u);
  // The recorded call starts with the program name, followed by an option and then the script
  // text, hence index 2.
  const std::string& apple = osascript_calls[0][2];
  // Two layers are visible here. Shell quoting first turns each single quote into '\'' and leaves
  // the backslash and the double quotes alone. The AppleScript string then doubles every backslash
  // and puts one before each double quote, so \b becomes \\b and "d" becomes \"d\".
  EXPECT_NE(apple.find(R"(Res '\\''q'\\'' \\b \"d\")"), std::string::npos) << apple;
}

TEST_F(Bootstrap, TimedOutOrMissingPromptProgram) {
  fakes.env->pkexec = (fakes.root() / "no-pkexec").string();
  fakes.apply();
  auto shell = make_linux_admin_shell();
  auto started = privileged_start_job(*state, *shell, engine.binary, engine.config);
  ASSERT_FALSE(started);
  // The program could not be started, so the details name only the command and hold no exit status
  // or output.
  EXPECT_EQ(started.error(), core::make_app_error("PRIVILEGED_COMMAND_FAILED", "Command failed or timed out",
                                                  json{{"command", fakes.env->pkexec}}));
}

TEST_F(Bootstrap, MissingOrUnreadableShippedHelper) {
  fs::remove(fakes.shipped_helper());
  EXPECT_EQ(ensure_privileged_bootstrap(*state, admin).error(),
            core::make_app_error("MAC_RUNTIME_SCRIPT_NOT_FOUND", "Cannot locate macOS runtime setup script", json(nullptr)));
  // A folder at the script's path passes the search for an existing path but cannot be read as a
  // file. Unlike removed permission bits, this also fails for root.
  fs::create_directories(fakes.shipped_helper());
  auto unreadable = ensure_privileged_bootstrap(*state, admin);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "MAC_RUNTIME_SCRIPT_READ_FAILED");
  EXPECT_EQ(unreadable.error().message, "Unable to read bundled helper");
  // The wording of the reason is left open, so only its type is checked.
  EXPECT_TRUE(unreadable.error().details->at("reason").is_string());
  EXPECT_TRUE(admin.scripts().empty());
}

TEST(SudoersRule, RealVisudoAcceptsTheRule) {
  const char* visudo = "/usr/sbin/visudo";
  if (::access(visudo, X_OK) != 0) {
    // On CI a missing visudo is a failure, so this check cannot quietly drop out there; elsewhere
    // the test is skipped.
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
      FAIL() << "visudo is missing (scripts/setup installs the sudo package)";
    }
    GTEST_SKIP() << "visudo is not installed";
  }
  test::FakePrograms fakes;
  const fs::path rule = fakes.tmp() / "rule";
  // The paths hold a space, a comma, a colon, an equals sign and a backslash, which a sudoers file
  // would misread without escaping.
  const std::string text = sudoers_rule_text(real_user(), "/Users/a b/Library/Application Support/sing-box",
                                             "/Users/a b/x,y:z=w\\v/config.json");
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before visudo reads it.
  std::ofstream(rule) << text;
  // With -c visudo only checks the file given by -f and installs nothing.
  auto out = core::run_command_with_timeout(core::Command(visudo, {"-c", "-f", rule.string()}), 10);
  ASSERT_TRUE(out);
  EXPECT_TRUE(core::exited_with(*out, 0)) << out->stdout_bytes << out->stderr_bytes << text;
}

TEST(SudoersRule, TextAndEscaping) {
  test::FakePrograms fakes;
  EXPECT_EQ(sudoers_escape("a b\tc,d:e=f\\g*h?[i]#j"), "a\\ b\\\tc\\,d\\:e\\=f\\\\g\\*h\\?\\[i\\]\\#j");
  // With the flag set, the backslash is escaped twice over and becomes four, while the star keeps
  // its single one. That makes five backslashes before the star, against three without the flag.
  EXPECT_EQ(sudoers_escape("a\\*", true), "a\\\\\\\\\\*");
  const std::string helper = sudoers_escape(installed_helper_path().string());
  // The start command is tied to one engine path and one configuration path, while stop and status
  // take no paths. The user name is written without escaping, which is why names are validated
  // separately.
  EXPECT_EQ(sudoers_rule_text("alice", "/a b/sing-box", "/c/config.json"),
            "# This file is managed by Taloma.\n"
            "# It allows password-less sing-box TUN runtime control for the current account.\n"
            "alice ALL=(root) NOPASSWD: /bin/bash " + helper + " -m start -b /a\\ b/sing-box -c /c/config.json, "
            "/bin/bash " + helper + " -m stop, /bin/bash " + helper + " -m status\n");
}

TEST(SudoersRule, ValidUserNames) {
  for (const char* good : {"alice", "_svc", "a1-b.c_d", "A"}) EXPECT_TRUE(is_valid_sudoers_user(good)) << good;
  // A name must begin with an ASCII letter or an underscore. Spaces and colons are refused
  // anywhere, even at the ends, so nothing is trimmed into a valid name.
  for (const char* bad : {"", "1alice", "-a", ".a", "a b", " alice", "alice ", "al:ce", "ålice"}) {
    EXPECT_FALSE(is_valid_sudoers_user(bad)) << bad;
  }
}

// The shipped helper's own contract, run through the fake sudo.
TEST_F(Bootstrap, HelperStopsAnEngineThatIgnoresTermAndRefusesOneThatDies) {
  // An empty trap makes bash ignore SIGTERM, so only SIGKILL can end this engine.
  write_engine("#!/bin/bash\ntrap '' TERM\nwhile :; do sleep 0.05; done\n");
  // The digest has to match before install_once, because the install copies this engine and the
  // helper runs the copy.
  vouch_for_engine();
  install_once();
  ASSERT_EQ(run_privileged_helper("start", engine.binary, engine.config), true);
  EXPECT_EQ(run_privileged_helper("status", std::nullopt, std::nullopt), true);
  EXPECT_EQ(run_privileged_helper("stop", std::nullopt, std::nullopt), true) << "killed after the grace time";
  EXPECT_EQ(run_privileged_helper("status", std::nullopt, std::nullopt), false);
  EXPECT_EQ(run_privileged_helper("stop", std::nullopt, std::nullopt), true) << "nothing to stop is stopped";

  // Removing the installed files forces a new install, which picks up the engine written next.
  fs::remove_all(fakes.env->privileged_helper_root);
  // This engine exits at once, so the helper must notice the early death and not report a start
  // merely because the process was launched.
  write_engine("#!/bin/bash\nexit 3\n");
  vouch_for_engine();
  admin.reset();
  install_once();
  EXPECT_EQ(run_privileged_helper("start", engine.binary, engine.config), false);
  EXPECT_EQ(run_privileged_helper("status", std::nullopt, std::nullopt), false);
}

// --------------------------------------------------------------- the helper runner

class HelperRun : public PrivilegedTest {
 protected:
  // Writes the rule by hand, so these tests run the helper without going through an install. The
  // base set-up must come first because it fills in the engine paths the rule names.
  void SetUp() override {
    PrivilegedTest::SetUp();
    auto user = sudoers_user(::getuid());
    ASSERT_TRUE(user);
    write_file(sudoers_rule_path(), sudoers_rule_text(*user, engine.binary, engine.config));
  }
  // The default mode without execute permission is enough, because sudo runs /bin/bash with this
  // file as an argument.
  void script_helper(const std::string& body) { write_file(installed_helper_path(), "#!/bin/bash\n" + body + "\n"); }
};

TEST_F(HelperRun, StatusAnswers) {
  struct Case {
    const char* name;
    std::string body;
    core::Result<bool> expected;
  };
  // The program name is left out, because the failure details take it as a separate argument.
  std::vector<std::string> args{"-n", "/bin/bash", installed_helper_path().string(), "-m", "status"};
  // Exit code 1 means stopped only together with the word "stopped", compared after trimming. Exit
  // code 1 without output is an error, since sudo also exits with 1 when it fails itself, and that
  // must not pass for a stopped engine. For other failures the trimmed output goes into the error.
  const Case cases[] = {
      {"running", "exit 0", true},
      {"stopped with white space", "printf ' stopped\\n'; exit 1", false},
      {"exit 1 without output", "exit 1", std::unexpected(core::command_failure_details(
                                               "MAC_RUNTIME_STATUS_FAILED", "Unable to query runtime status",
                                               fakes.env->sudo, args, core::CommandOutput{1 << 8, "", ""}))},
      {"exit 2", "echo odd; echo why >&2; exit 2",
       std::unexpected(core::command_failure_details("MAC_RUNTIME_STATUS_FAILED", "Unable to query runtime status",
                                                     fakes.env->sudo, args, core::CommandOutput{2 << 8, "odd", "why"}))},
      {"hangs past 3 s", "exec sleep 30",
       core::app_error("MAC_RUNTIME_COMMAND_FAILED", "Runtime command failed or timed out", json(nullptr))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_helper(c.body);
    fakes.clear_calls();
    EXPECT_EQ(run_privileged_helper("status", engine.binary, engine.config), c.expected);
    EXPECT_EQ(fakes.calls(), (std::vector<Call>{helper_args("status")})) << "paths are only for a start";
    // This form has no room for an error, so a failed query reads the same as a stopped engine.
    EXPECT_EQ(privileged_status_job(), c.expected.value_or(false));
  }
}

TEST_F(HelperRun, StartAndStopAnswerByExitCode) {
  script_helper("exit 0");
  EXPECT_EQ(run_privileged_helper("stop", std::nullopt, std::nullopt), true);
  EXPECT_EQ(run_privileged_helper("start", engine.binary, engine.config), true);
  EXPECT_EQ(fakes.calls(), (std::vector<Call>{helper_args("stop"), helper_args("start")}));
  script_helper("exit 1");
  // For a start, exit code 1 without output is a plain false and not an error, unlike for a
  // status.
  EXPECT_EQ(run_privileged_helper("start", engine.binary, engine.config), false);
  // A missing path is refused with a validation error before the helper is asked.
  EXPECT_EQ(run_privileged_helper("start", engine.binary, std::nullopt),
            core::app_error("VALIDATION_ERROR", "sing-box binary path and config path are required", json(nullptr)));
}

TEST_F(HelperRun, StatusIfInstalledRunsNothingWithoutTheHelper) {
  // The set-up has written the rule but no helper, so the missing helper file alone decides the
  // answer.
  EXPECT_EQ(privileged_status_if_installed(), false);
  EXPECT_EQ(query_runtime_status_task(), false);
  EXPECT_TRUE(fakes.calls().empty());
  script_helper("exit 0");
  EXPECT_EQ(query_runtime_status_task(), true);
}

// --------------------------------------------------------------- mends

// A folder or rule file another account planted in TMPDIR is never used: the prompt's own
// folder is a fresh private one, and root writes the rule from the script's own text.
TEST_F(Bootstrap, PlantedFolderAndLinkedRuleFileAreNeverUsed) {
  // A fixed time makes the time part of the folder name known, so the test can occupy that name in
  // advance.
  rt::ScopedClock clock(std::make_shared<rt::VirtualClock>(1'700'000'000'000));
  const fs::path planted = fakes.tmp() / "taloma-vpn-1700000000000";
  const fs::path victim = fakes.root() / "victim";
  write_file(victim, "untouched");
  fs::create_directories(planted);
  // Anything written through this link would change the victim file, which is checked at the end.
  fs::create_symlink(victim, planted / "taloma-vpn.sudoers");

  std::vector<std::string> seen;
  // Runs just before the admin script, while the prompt's own folder still exists. Afterwards it
  // is gone, so its name and mode can only be seen here.
  admin.before_run = [&] {
    for (const auto& dir : bootstrap_dirs()) {
      if (dir == planted) continue;
      seen.push_back(dir.filename().string());
      EXPECT_EQ(mode_of(dir), 0700u);
    }
  };
  ASSERT_TRUE(ensure_privileged_bootstrap(*state, admin));
  ASSERT_EQ(seen.size(), 1u);
  // The trailing dash shows that more follows the time, so knowing the clock is not enough to know
  // the name.
  EXPECT_TRUE(seen[0].starts_with("taloma-vpn-1700000000000-")) << seen[0];
  EXPECT_EQ(read(victim), "untouched");
  EXPECT_TRUE(fs::is_symlink(planted / "taloma-vpn.sudoers"));
  // The clean-up removes only the folder it made and leaves the planted one alone.
  EXPECT_EQ(bootstrap_dirs(), std::vector<fs::path>{planted});
  EXPECT_EQ(read(sudoers_rule_path()), sudoers_rule_text(real_user(), engine.binary, engine.config));
}

// The account comes from the real user id; what a parent put in SUDO_USER or USER does not count.
TEST_F(Bootstrap, RuleNamesTheRealUserWhateverTheEnvironmentSays) {
  ::setenv("USER", "mallory", 1);
  ::setenv("SUDO_USER", ::getuid() == 0 ? "1invalid" : "mallory", 1);
  // SUDO_USER counts for root, so a run as root gets an invalid name here and must fall back to
  // the account itself. Any other user gets a valid name that has to be ignored.
  ASSERT_TRUE(ensure_privileged_bootstrap(*state, admin));
  const std::string rule = read(sudoers_rule_path());
  EXPECT_EQ(rule, sudoers_rule_text(real_user(), engine.binary, engine.config));
  // real_user() runs in the same changed environment, so the comparison above would still hold if
  // both sides took the wrong name. This check would catch that.
  EXPECT_EQ(rule.find("mallory"), std::string::npos);
}

TEST(SudoersUser, SudoUserCountsOnlyForRoot) {
  test::FakePrograms fakes;
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Copied out at once, because getpwnam returns storage that later account lookups may overwrite.
  const uid_t other = nobody->pw_uid;
  struct Case {
    const char* name;
    uid_t uid;
    const char* sudo_user;  // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {
      {"another account with SUDO_USER set", other, "alice", "nobody"},
      {"root through sudo", 0, "alice", "alice"},
      {"root with an invalid SUDO_USER", 0, "1alice", "root"},
      {"root without SUDO_USER", 0, nullptr, "root"},
  };
  ::setenv("USER", "mallory", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sudo_user) {
      ::setenv("SUDO_USER", c.sudo_user, 1);
    } else {
      ::unsetenv("SUDO_USER");
    }
    // The user id is a parameter, so the root cases can be checked without running as root.
    EXPECT_EQ(sudoers_user(c.uid), c.expected);
  }
}

// A release build looks only inside the resource folder, never in the working folder.
TEST(HelperLocation, ReleaseBuildIgnoresTheWorkingFolder) {
  test::FakePrograms fakes;
  const fs::path work = fakes.root() / "work";
  fs::create_directories(work / "resources" / "macos" / "scripts");
  // This is just where the relative development path leads from the working folder, so a lookup
  // that used that path would find a script.
  fs::copy_file(fakes.shipped_helper(), work / "resources" / "macos" / "scripts" / "mac_service.sh");
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  fakes.env->resource_dir = "";
  fakes.apply();
  const auto located = locate_helper_script();
  // The working folder belongs to the whole process. It is restored before the checks because a
  // failed ASSERT would leave the test with it still changed.
  fs::current_path(previous);
#if !defined(TALOMA_DEV_HELPER_PATHS)
  // Checked only in builds without the development paths, since with them the script in the
  // working folder may be found.
  ASSERT_FALSE(located);
  EXPECT_EQ(located.error().code, "MAC_RUNTIME_SCRIPT_NOT_FOUND");
#endif
  EXPECT_TRUE(helper_script_candidates("", false).empty());
  const auto resources = helper_script_candidates("/r", false);
  EXPECT_EQ(resources, (std::vector<fs::path>{"/r/macos/scripts/mac_service.sh",
                                              "/r/resources/macos/scripts/mac_service.sh"}));
  const auto development = helper_script_candidates("/r", true);
  // The last development candidate is relative and so depends on the working folder, unlike those
  // under the resource folder.
  EXPECT_EQ(development.back(), fs::path("resources/macos/scripts/mac_service.sh"));
}

// With the rule in place, whoever can replace the user's engine file still cannot make root
// run it: the helper runs only its own copy, and only while the file equals it.
TEST_F(Bootstrap, SwappedEngineIsRefusedWithNothingStarted) {
  install_once();
  const fs::path runs = fakes.root() / "engine-runs";
  // Clears any record of earlier runs, so that the file's absence at the end proves something.
  // Removing a missing file is no error.
  fs::remove(runs);
  // The new file leaves a marker if it ever runs. It is not vouched for, and the installed copy
  // stays the old engine.
  write_engine("#!/bin/bash\ntouch '" + (fakes.root() / "swapped-ran").string() + "'\nsleep 30\n");
  EXPECT_EQ(run_privileged_helper("start", engine.binary, engine.config), false);
  EXPECT_FALSE(fs::exists(fakes.root() / "swapped-ran"));
  // The installed copy would have written this file, so neither the swapped engine nor the copy
  // was started.
  EXPECT_FALSE(fs::exists(runs));
  EXPECT_EQ(run_privileged_helper("status", std::nullopt, std::nullopt), false);
}

// An engine the configuration does not vouch for never reaches the prompt.
TEST_F(Bootstrap, NonMatchingEngineIsRefusedBeforeAnyPrompt) {
  struct Case {
    const char* name;
    std::function<void(Bootstrap&)> arrange;
    // A missing engine shares its code with a wrong digest, while a missing configuration and a
    // missing platform entry have codes of their own.
    std::string code;
  };
  const Case cases[] = {
      {"digest differs", [](Bootstrap& t) { t.set_engine_digest(std::string(64, 'a')); },
       "SINGBOX_BINARY_CHECKSUM_MISMATCH"},
      {"engine missing", [](Bootstrap& t) { fs::remove(t.engine.binary); }, "SINGBOX_BINARY_CHECKSUM_MISMATCH"},
      {"no configuration", [](Bootstrap& t) {
         t.state->runtimeAppConfig.write().guard->reset();
       }, "RUNTIME_CONFIG_NOT_READY"},
      {"no entry for this platform", [](Bootstrap& t) {
         ASSERT_TRUE(runtime_config::store_runtime_app_config(*t.state, runtime_config::RemoteAppConfig{}));
       }, "SINGBOX_BINARY_CONFIG_MISSING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    auto started = privileged_start_job(*state, admin, engine.binary, engine.config);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, c.code);
    EXPECT_TRUE(admin.scripts().empty());
    EXPECT_TRUE(bootstrap_dirs().empty());
    // The check without a prompt still runs first; the digest is what stops the start between that
    // check and the prompt.
    EXPECT_EQ(fakes.calls(), (std::vector<Call>{sudo_check()}));
    fakes.clear_calls();
    // The cases remove the engine or change the configuration, so both are put back, the engine
    // first because its digest is taken from the file.
    write_engine(stand_in_engine(fakes.root() / "engine-runs"));
    vouch_for_engine();
  }
  const std::string actual = core::sha256_hex(core::as_bytes(read(engine.binary)));
  set_engine_digest(std::string(64, 'a'));
  EXPECT_EQ(privileged_start_job(*state, admin, engine.binary, engine.config).error().details,
            (json{{"path", engine.binary.string()}, {"expectedSha256", std::string(64, 'a')}, {"actualSha256", actual}}));
  // The configured digest is compared without regard to case.
  std::string upper = actual;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  set_engine_digest(upper);
  EXPECT_TRUE(ensure_privileged_bootstrap(*state, admin));
}

}  // namespace
}  // namespace taloma::platform
