// The application killed with SIGKILL while a system-proxy connection is up, twenty times in a
// row: every next start ends the orphaned engine, switches GNOME's proxy back off, removes the
// guard, logs the recovery, is not held up by the dead instance's socket and answers again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "shell/harness.hpp"
#include "support/child_process.hpp"
#include "support/fake_sing_box.hpp"
#include "support/gnome_keyfile.hpp"

namespace taloma {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::GnomeKeyfile;

constexpr int kRounds = 20;
constexpr const char* kRecovered =
    "[vpn] Recovered from an unclean shutdown on startup (orphan process found and killed: true)";

// A child whose parent died comes to this process (a subreaper), so its end can be awaited.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> status;
  test::wait_until(
      [&] {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) status = raw;
        return status.has_value();
      },
      timeout);
  return status;
}

class CrashRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    home_.emplace();
    keyfile_.emplace(home_->root() / "config");
    const json env = {{"mirror_urls", {"https://127.0.0.1:1/none", "https://127.0.0.1:1/none", "https://127.0.0.1:1/none"}},
                      {"gsettings", test::kGsettings},
                      {"engine", test::fake_sing_box_path()}};
    std::ofstream(env_file()) << env.dump();
    const json engine_config = {
        {"log", {{"level", "info"}}},
        {"inbounds",
         {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}, {"set_system_proxy", true}}}},
        {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
    };
    std::ofstream(engine_config_file()) << engine_config.dump();
  }
  void TearDown() override {
    driver_.reset();
    // A failed round must not leave its engine running past the test.
    for (pid_t pid : engines_) {
      if (::kill(pid, SIGKILL) == 0) (void)reap(pid, 5s);
    }
    keyfile_.reset();
    home_.reset();
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  fs::path env_file() const { return home_->root() / "environment.json"; }
  fs::path engine_config_file() const { return home_->root() / "engine.json"; }
  fs::path guard_file() const {
    return home_->root() / "Library" / "Application Support" / "com.taloma.desktop" / "runtime" / "system-proxy-guard.json";
  }
  fs::path instance_socket() const { return home_->root() / "run" / "com.taloma.desktop.sock"; }

  // Starts the driver and waits until the application answers a page request.
  ::testing::AssertionResult start_driver() {
    driver_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{TALOMA_CRASH_DRIVER, env_file().string()});
    port_ = 0;
    const bool listening = test::wait_until([&] {
      const auto out = driver_->out();
      const auto at = out.find("TALOMA_HARNESS_LISTENING http://127.0.0.1:");
      if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + 42);
      return port_ != 0 || !driver_->running();
    });
    if (!listening || port_ == 0) return ::testing::AssertionFailure() << "no listener: " << driver_->err();
    const bool answered = test::wait_until([&] {
      const auto reply = ipc("settings:get");
      return reply.is_object() && reply.value("ok", false);
    });
    if (!answered) return ::testing::AssertionFailure() << "no answer to settings:get: " << driver_->out();
    return ::testing::AssertionSuccess();
  }

  json ipc(const std::string& channel) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30s);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    const json call = {{"cmd", "ipc_invoke"}, {"args", {{"request", {{"channel", channel}}}}}};
    auto res = client.Post("/__harness/ipc", {{"Origin", origin}}, call.dump(), "text/plain");
    if (!res || res->status != 200) return nullptr;
    // The shell's reply {"ok": true, "value": envelope} or {"ok": false, "error": text}.
    const json reply = json::parse(res->body, nullptr, false);
    if (!reply.is_object() || !reply.contains("value")) return nullptr;
    return reply["value"];
  }

  // What a connected system-proxy runtime leaves behind: its engine and the guard.
  pid_t connect_system_proxy() {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Post("/__harness/system-proxy-engine", json{{"config", engine_config_file().string()}}.dump(),
                           "application/json");
    EXPECT_TRUE(res && res->status == 200);
    if (!res || res->status != 200) return -1;
    const pid_t pid = json::parse(res->body)["pid"].get<pid_t>();
    engines_.push_back(pid);
    EXPECT_TRUE(test::wait_until([] { return GnomeKeyfile::mode() == "'manual'"; })) << driver_->out();
    return pid;
  }

  std::optional<shell::testing::TempHome> home_;
  std::optional<GnomeKeyfile> keyfile_;
  std::unique_ptr<test::ChildProcess> driver_;
  std::vector<pid_t> engines_;
  int port_ = 0;
};

TEST_F(CrashRecovery, TwentyKillsOfAConnectedSystemProxyRunRecoverEachTime) {
  ASSERT_TRUE(start_driver());
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t engine = connect_system_proxy();
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(fs::exists(guard_file()));

    driver_->signal(SIGKILL);
    ASSERT_TRUE(driver_->wait_for(10s));
    ASSERT_TRUE(fs::exists(instance_socket())) << "the killed instance left no socket to be stale";
    ASSERT_EQ(::kill(engine, 0), 0) << "the engine did not outlive the application";
    ASSERT_EQ(GnomeKeyfile::mode(), "'manual'");

    ASSERT_TRUE(start_driver());
    const auto ended = reap(engine, 10s);
    ASSERT_TRUE(ended) << "the orphaned engine still runs";
    std::erase(engines_, engine);  // reaped: its pid may belong to another process soon
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
    EXPECT_EQ(GnomeKeyfile::mode(), "'none'");
    EXPECT_EQ(GnomeKeyfile::get("org.gnome.system.proxy.http", "enabled"), "false");
    EXPECT_FALSE(fs::exists(guard_file()));
    EXPECT_NE(driver_->out().find(kRecovered), std::string::npos) << driver_->out();
  }
}

}  // namespace
}  // namespace taloma
