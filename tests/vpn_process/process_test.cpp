/*
 * Starts a fake sing-box as a real child process and checks how it is spawned, how its output
 * reaches the log and what is cleaned up after its exit. start_tracked puts the child into the
 * slot of the shared state; the exit watcher finds it there by pid, reaps it, sends a status event
 * and clears the slot, the active runtime and the guard file. Tests steer the engine through knobs
 * in its JSON config and read back what it reports with engine_state. Child, readers and watcher
 * run alongside the test, so results are polled for.
 */
#include "vpn_process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "crypto/app_data.hpp"
#include "platform/system_proxy_gnome.hpp"
#include "runtime/vpn_app_fixture.hpp"
#include "support/gnome_keyfile.hpp"
#include "vpn_process/guard.hpp"

namespace taloma::vpn_process {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using state::VpnState;

// Milliseconds between two looks of the exit watcher, kept short so that an exit is noticed soon.
constexpr std::uint64_t kPollMs = 20;

class EngineProcess : public test::VpnAppTest {
 protected:
  void SetUp() override {
    VpnAppTest::SetUp();
    start_app();
  }
  void TearDown() override {
    // A test may end with its engine still running. The slot stays locked while the child is
    // killed, reaped and taken out, so that no other user of the slot meets a pid that is already
    // gone.
    auto slot = state::lock_vpn_process(*state);
    if (*slot) {
      kill_process(**slot);
      // waitpid is repeated only if a signal interrupted it; other errors, such as a child already
      // reaped, end the loop.
      while (::waitpid((*slot)->pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      slot->reset();
    }
    VpnAppTest::TearDown();
  }

  // Starts the engine as the runtime would, tracked in the slot with its readers running.
  pid_t start_tracked(const json& config, const std::string& name = "engine") {
    auto child = spawn_singbox_process(test::fake_sing_box_path(), write_config(config, name), "sing-box");
    // EXPECT is used because gtest's ASSERT macros work only in functions that return void. A
    // failed spawn is recorded here and the caller receives -1.
    EXPECT_TRUE(child) << (child ? "" : core::debug_string(child.error()));
    if (!child) return -1;
    // The readers take over both pipe ends, which leaves the child's own members invalid. This has
    // to happen before the child moves into the slot.
    spawn_output_readers(*child, "stdout", "stderr");
    EXPECT_FALSE(child->stdout_pipe.valid());
    EXPECT_FALSE(child->stderr_pipe.valid());
    // Copied out first, as the next statement moves the child away.
    const pid_t pid = child->pid;
    *state::lock_vpn_process(*state) = std::move(*child);
    return pid;
  }
  // ECHILD means that the pid is no longer a child to wait for, so someone has reaped it. A result
  // of 0 would mean that it still runs, and the pid itself that this very call had to collect a
  // zombie the watcher left behind.
  static bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

  std::vector<log::Record> engine_lines() const {
    std::vector<log::Record> out;
    for (auto& r : logs.records()) {
      // Target and prefix together leave out the other records that the application logs.
      if (r.target == "taloma_wevra_lib::vpn_process" && r.text.starts_with("[sing-box][")) out.push_back(r);
    }
    return out;
  }

  log::CaptureSink logs;
};

TEST_F(EngineProcess, ReadersLogTrimmedLinesAndReadOnPastBytesThatAreNotUtf8) {
  // One line with CR LF to trim, two that are blank after trimming, and one given as bytes: an
  // invalid ff, the letter A and a line feed.
  const json lines = json::array({
      {{"stream", "stderr"}, {"text", "abc\r\n"}},
      {{"stream", "stdout"}, {"text", "  \t \r\n"}},
      {{"stream", "stdout"}, {"text", "\n"}},
      {{"stream", "stdout"}, {"hex", "ff 41 0a"}},
  });
  const pid_t pid = start_tracked(engine_config("engine", {{"log_lines", lines}}));
  // The engine's own start-up line comes after the bad one on the same pipe.
  // The two pipes are read on their own threads, so only the order within one pipe is known.
  ASSERT_TRUE(test::wait_until([&] {
    return logs.any_text_contains("sing-box started") && logs.any_text_contains("[sing-box][stderr] abc");
  }));
  std::vector<std::string> stdout_texts;
  std::size_t abc = 0;
  for (const auto& r : engine_lines()) {
    if (r.text.starts_with("[sing-box][stderr] abc")) {
      ++abc;
      EXPECT_EQ(r.text, "[sing-box][stderr] abc");
      EXPECT_EQ(r.level, log::Level::Warn);
    }
    if (r.text.starts_with("[sing-box][stdout] ")) {
      EXPECT_EQ(r.level, log::Level::Info);
      stdout_texts.push_back(r.text);
    }
  }
  EXPECT_EQ(abc, 1u);
  // Blank lines leave nothing; the bad byte shows as U+FFFD and the reading goes on after it.
  ASSERT_GE(stdout_texts.size(), 2u);
  // ff cannot occur in UTF-8 and is replaced by U+FFFD, whose bytes are EF BF BD. The literal is
  // split because an A right after \xBD would be read as a further hex digit.
  EXPECT_EQ(stdout_texts[0], "[sing-box][stdout] \xEF\xBF\xBD" "A");
  EXPECT_NE(stdout_texts.back().find("sing-box started"), std::string::npos);
  EXPECT_TRUE(vpn_process_is_running(*state));
  // Signal 0 delivers nothing; it only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
}

TEST_F(EngineProcess, TheEngineInheritsOnlyDevNullAndItsPipes) {
  // Kept open across the spawn, so the child would inherit it unless the spawn prevents that. As
  // it points to /dev/null, it can be recognised among the higher descriptors below.
  const int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(stray, 0);
  const pid_t pid = start_tracked(engine_config("engine"));
  ::close(stray);
  // Once the engine has reported its state, exec is done and descriptors marked close-on-exec are
  // gone, so /proc shows what the engine really got.
  ASSERT_TRUE(test::wait_until([&] { return engine_state("engine").is_object(); }));
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
    const int fd = std::stoi(e.path().filename().string());
    const std::string target = fs::read_symlink(e.path()).string();
    if (fd == 0) {
      EXPECT_EQ(target, "/dev/null");
    } else if (fd <= 2) {
      EXPECT_TRUE(target.starts_with("pipe:")) << fd << " " << target;
    }
    fds.insert(fd);
  }
  // Descriptors beyond 2 are the engine's own (sockets, its state file), never ours.
  for (const int fd : fds) {
    if (fd > 2) {
      const auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd));
      EXPECT_NE(target, "/dev/null") << fd;
    }
  }
}

TEST_F(EngineProcess, ExitWatcherReportsTheExitAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    json knobs;
    bool during_stop;
    VpnState expected;
    json detail;
    int proxy_resets;  // only an engine that did not end cleanly left the system proxy set
  };
  // A process ended by a signal has no exit code, hence None in the second row where the first has
  // Some(3). The last two rows end with status 0 and count as a normal disconnect without a
  // detail.
  const Case cases[] = {
      {"exit status 3", {{"exit_at_once", 3}}, false, VpnState::Error, "sing-box exited with code=Some(3)", 1},
      {"killed by a signal", {{"exit_after_ms", 50}, {"exit_signal", "SIGKILL"}}, false, VpnState::Error,
       "sing-box exited with code=None", 1},
      {"clean exit", {{"exit_at_once", 0}}, false, VpnState::Disconnected, nullptr, 0},
      {"exit during a stop", json::object(), true, VpnState::Disconnected, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through all cases, so each one is judged by the difference.
    const int resets_before = system_proxy->disables();
    vpn_status::emit_vpn_status(*state, VpnState::Connected, std::nullopt);
    // Taken after the Connected event above, so that only the watcher's own event is counted.
    const auto before = status_events().size();
    const pid_t pid = start_tracked(engine_config("engine", c.knobs));
    const auto runtime = record_active_runtime(*state, RuntimeKind::LocalSystemProxy, "p", test::fake_sing_box_path(),
                                               "config.json");
    // Runtime record and guard are in place before the watcher starts; their absence afterwards is
    // then its doing.
    ASSERT_TRUE(write_system_proxy_guard(runtime, static_cast<std::uint32_t>(pid)));
    if (c.during_stop) {
      // Marks the coming exit as wanted. The watcher lowers the flag again, which is checked
      // below.
      state->vpnStopping = true;
      // Once it listens its SIGTERM handler runs, so the stop ends it with status 0.
      ASSERT_TRUE(test::wait_until([&] {
        const json s = engine_state("engine");
        return s.is_object() && s["ready_at_ms"].is_number();
      }));
      ::kill(pid, SIGTERM);
    }
    // An engine with exit_at_once may have ended before this line. It stays a zombie until someone
    // waits for it, so the watcher still gets its exit status.
    spawn_process_exit_watcher(state, pid, kPollMs);
    // The event goes out before the watcher clears the records and the guard.
    ASSERT_TRUE(test::wait_until([&] {
      return status_events().size() > before && !active_runtime_snapshot(*state) &&
             !fs::exists(*crypto::app_data_path(kSystemProxyGuardFile));
    }));

    const auto events = status_events();
    // One exit gives exactly one event; a second report would fail here.
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back()["state"], state::vpn_state_name(c.expected));
    EXPECT_EQ(events.back()["detail"], c.detail);
    EXPECT_FALSE(lock_vpn_process(*state)->has_value());
    EXPECT_FALSE(active_runtime_snapshot(*state));
    EXPECT_FALSE(fs::exists(*crypto::app_data_path(kSystemProxyGuardFile)));
    EXPECT_FALSE(state->runtimeActive.load());
    EXPECT_FALSE(state->vpnStopping.load());
    EXPECT_TRUE(reaped(pid));
    EXPECT_EQ(system_proxy->disables() - resets_before, c.proxy_resets);
  }
}

// The desktop's real proxy settings (a GNOME keyfile) and an engine that sets them.
class SystemProxyEngineExit : public EngineProcess {
 protected:
  void SetUp() override {
    // Calls the grandparent on purpose, because EngineProcess::SetUp would start the application
    // before the GNOME facility is set. The facility has to come before build_state, and the state
    // before start_app.
    VpnAppTest::SetUp();
    keyfile.emplace(work_dir() / "config");
    facility = std::make_shared<platform::GnomeSystemProxy>(test::kGsettings);
    build_state();
    start_app();
  }
  void TearDown() override {
    // The engine is killed and the state torn down first, while the settings they work on still
    // exist; the keyfile goes last.
    EngineProcess::TearDown();
    keyfile.reset();
  }
  // Optional because it needs work_dir(), which is used only after the base set-up has run.
  std::optional<test::GnomeKeyfile> keyfile;
};

TEST_F(SystemProxyEngineExit, AKilledEngineLeavesTheProxyOff) {
  struct Case {
    const char* name;
    json knobs;
    bool during_stop;  // a stop's SIGTERM was ignored and its SIGKILL followed
  };
  const Case cases[] = {
      {"killed behind the app's back", json::object(), false},
      {"ignores SIGTERM and is killed by the stop", {{"ignore_sigterm", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name for each case keeps engine_state from reading what the earlier engine reported.
    const std::string name = c.during_stop ? "stubborn" : "plain";
    json config = engine_config(name, c.knobs, true);
    // Makes the engine itself switch the desktop proxy on, as the wait for "manual" below
    // confirms.
    config["inbounds"][0]["set_system_proxy"] = true;
    const pid_t pid = start_tracked(config, name);
    const auto runtime = record_active_runtime(*state, RuntimeKind::LocalSystemProxy, "p", test::fake_sing_box_path(),
                                               "config.json");
    ASSERT_TRUE(write_system_proxy_guard(runtime, static_cast<std::uint32_t>(pid)));
    ASSERT_TRUE(test::wait_until([&] {
      const json s = engine_state(name);
      return s.is_object() && s.value("system_proxy", json()) == "manual";
    }));
    // Proves that the proxy was on, without which 'none' at the end would say nothing. The inner
    // quotes belong to the value as it is read back.
    ASSERT_EQ(test::GnomeKeyfile::mode(), "'manual'");
    // This engine ignores SIGTERM, so the SIGKILL below ends it in both cases; the difference left
    // for the watcher is the raised vpnStopping flag.
    if (c.during_stop) {
      state->vpnStopping = true;
      ::kill(pid, SIGTERM);
    }
    ::kill(pid, SIGKILL);
    const auto before = status_events().size();
    spawn_process_exit_watcher(state, pid, kPollMs);
    // The event goes out before the watcher clears the guard.
    ASSERT_TRUE(test::wait_until([&] {
      return status_events().size() > before && !fs::exists(*crypto::app_data_path(kSystemProxyGuardFile));
    }));
    // SIGKILL cannot be caught, so the engine had no chance to restore the proxy. That it is off
    // must be the watcher's work, even when the exit came during a stop.
    EXPECT_EQ(test::GnomeKeyfile::mode(), "'none'");
    EXPECT_EQ(test::GnomeKeyfile::get("org.gnome.system.proxy.http", "enabled"), "false");
    EXPECT_FALSE(fs::exists(*crypto::app_data_path(kSystemProxyGuardFile)));
  }
}

TEST_F(EngineProcess, AWatcherForAnotherPidChangesNothing) {
  vpn_status::emit_vpn_status(*state, VpnState::Connected, std::nullopt);
  const auto before = state::read_runtime_status(*state);
  // Nothing tracked: the watcher ends at its first look.
  watch_process_exit(state, 999999, kPollMs);
  const pid_t pid = start_tracked(engine_config("engine"));
  const auto runtime = record_active_runtime(*state, RuntimeKind::LocalSystemProxy, "p", "b", "c");
  // Called directly, not spawned, so everything it does is done when it returns. Its pid is one
  // off the tracked one, and it must leave slot, status and runtime alone; a watcher left from an
  // earlier engine could otherwise wipe the records of the next.
  watch_process_exit(state, pid + 1, kPollMs);
  EXPECT_EQ(state::read_runtime_status(*state), before);
  EXPECT_TRUE(state->runtimeActive.load());
  EXPECT_EQ(lock_vpn_process(*state)->value().pid, pid);
  EXPECT_TRUE(active_runtime_snapshot(*state));
  // The one event is the Connected sent at the top of the test.
  EXPECT_EQ(status_events().size(), 1u);
}

TEST_F(EngineProcess, BinaryCheckAcceptsOnlyRegularFilesWithAnExecuteBit) {
  const fs::path dir = work_dir() / "bin";
  fs::create_directories(dir / "folder");
  struct Case {
    const char* name;
    unsigned mode;  // 0: not created
    bool accepted;
  };
  const Case cases[] = {
      {"folder", 0, false}, {"missing", 0, false}, {"f0644", 0644, false}, {"f0700", 0700, true}, {"f0755", 0755, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    // Mode 0 skips the creation: "folder" is already there as a directory and "missing" is not
    // there at all.
    if (c.mode) {
      std::ofstream(path) << "#!/bin/sh\n";
      // Replaces the mode that the file got under the umask, so the bits are exactly those of the
      // table.
      fs::permissions(path, static_cast<fs::perms>(c.mode));
    }
    auto checked = check_binary_executable(path);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      // Folder, missing file and missing execute bit share one error; the path in the details
      // tells which file was meant.
      EXPECT_EQ(checked.error(), core::make_app_error("SINGBOX_BINARY_NOT_EXECUTABLE", "sing-box binary is not executable",
                                                      json{{"binaryPath", path.string()}}));
    }
  }
}

TEST_F(EngineProcess, ASpawnThatFailsNamesTheLabelAndBothPaths) {
  // The label goes into the message and so names the use that failed. "c.json" is reported just as
  // it was passed in.
  auto child = spawn_singbox_process(work_dir() / "absent", "c.json", "sing-box latency probe");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code, "VPN_START_FAILED");
  EXPECT_EQ(child.error().message, "Failed to start sing-box latency probe process");
  EXPECT_EQ((*child.error().details)["binaryPath"], (work_dir() / "absent").string());
  EXPECT_EQ((*child.error().details)["configPath"], "c.json");
  EXPECT_FALSE((*child.error().details)["reason"].get<std::string>().empty());
}

}  // namespace
}  // namespace taloma::vpn_process
