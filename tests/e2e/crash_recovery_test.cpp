// The application killed with SIGKILL while a system-proxy connection is up, twenty times in a
// row. Each connection is a real "vpn:start" through the page's channel, signed in at the fake
// account service, on the stand-in engine, which points GNOME's proxy (a keyfile in a temporary
// folder) at its mixed inbound. Every next start ends the orphaned engine, switches the proxy
// back off, removes the guard, logs the recovery, is not held up by the dead instance's socket
// and connects again on request.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "shell/harness.hpp"
#include "support/child_process.hpp"
#include "support/ci.hpp"
#include "support/gnome_keyfile.hpp"
#include "support/installed_engine.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/sni_host.hpp"

namespace taloma {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::GnomeKeyfile;

constexpr int kRounds = 20;
constexpr const char* kEmail = "ann@example.com";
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

json read_json_file(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
}

// The service's answer to a login: one package with one node.
json login_answer() {
  const json node = {{"id", "hk1"}, {"type", "socks"}, {"address", "127.0.0.1"}, {"client_port", 1}};
  return {{"result", "success"},
          {"email", kEmail},
          {"client_detail", {{"client", {{"firstname", "Ann"}, {"lastname", "Lee"}, {"id", 12}}}}},
          {"package", json::array({{{"sid", 7}, {"uuid", "cred"}, {"node", json::array({node})}}})},
          {"purchasable_products", {{"products", json::array()}}},
          {"server_timezone", "UTC"},
          {"response_at", 1700000000}};
}

class CrashRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    home_.emplace();
    keyfile_.emplace(home_->root() / "config");
    // The engine's control interface on a free port; the driver and its engines inherit it.
    env_.set("SINGBOX_CLASH_API_URL", std::nullopt);
    env_.set("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", "127.0.0.1:" + std::to_string(test::unused_port()));
    ASSERT_TRUE(start_fakes());

    // No outside program of the product runs for real but gsettings and ps.
    const fs::path root = home_->root() / "system-root";
    json env = {{"mirror_urls", {mirror_, mirror_, mirror_}},
                {"ca_bundle_path", ca_},
                {"gsettings", test::kGsettings},
                {"privileged_helper_root", (root / "usr" / "local" / "libexec").string()},
                {"sudoers_dir", (root / "etc" / "sudoers.d").string()},
                {"resource_dir", (root / "resources").string()}};
    for (const char* program : {"osascript", "pkexec", "networksetup", "sudo", "install", "visudo", "ifconfig",
                                "open_program"}) {
      env[program] = "/bin/false";
    }
    std::ofstream(env_file()) << env.dump();

    ASSERT_TRUE(test::install_fake_engine());
    mixed_port_ = test::unused_port();
    ASSERT_TRUE(test::write_region_templates(test::region_template(json::array({test::mixed_inbound(mixed_port_)}))));
    ASSERT_TRUE(fakes_post("/account/answer", {{"action", "login"}, {"body", login_answer()}}));
  }
  void TearDown() override {
    driver_.reset();
    // A failed round must not leave its engine running past the test.
    for (pid_t pid : engines_) {
      if (::kill(pid, SIGKILL) == 0) (void)reap(pid, 5s);
    }
    fakes_.reset();
    keyfile_.reset();
    home_.reset();
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  fs::path env_file() const { return home_->root() / "environment.json"; }
  fs::path guard_file() const {
    return home_->root() / "Library" / "Application Support" / "com.taloma.desktop" / "runtime" / "system-proxy-guard.json";
  }
  fs::path instance_socket() const { return home_->root() / "run" / "com.taloma.desktop.sock"; }

  // The account service, the mirror and the CA of the browser tests, in their own process.
  ::testing::AssertionResult start_fakes() {
    fakes_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{TALOMA_E2E_FAKES});
    char control[256] = {}, ca[1024] = {}, mirror[512] = {};
    const bool listening = test::wait_until([&] {
      const auto out = fakes_->out();
      const auto at = out.find("TALOMA_FAKES_LISTENING ");
      return (at != std::string::npos && out.find('\n', at) != std::string::npos &&
              std::sscanf(out.c_str() + at, "TALOMA_FAKES_LISTENING %255s %1023s %511s", control, ca, mirror) == 3) ||
             !fakes_->running();
    });
    if (!listening || !*mirror) return ::testing::AssertionFailure() << "the fakes did not start: " << fakes_->err();
    control_ = control;
    ca_ = ca;
    mirror_ = mirror;
    return ::testing::AssertionSuccess();
  }
  bool fakes_post(const std::string& path, const json& body) {
    httplib::Client client(control_);
    auto res = client.Post(path, body.dump(), "application/json");
    return res && res->status == 200;
  }

  // Starts the driver and waits until the application answers a page request.
  ::testing::AssertionResult start_driver(const std::vector<std::string>& options = {},
                                          const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> argv{TALOMA_CRASH_DRIVER, env_file().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    driver_ = std::make_unique<test::ChildProcess>(argv, env);
    port_ = 0;
    const bool listening = test::wait_until([&] {
      const auto out = driver_->out();
      const auto at = out.find("TALOMA_HARNESS_LISTENING http://127.0.0.1:");
      if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + 42);
      return port_ != 0 || !driver_->running();
    });
    if (!listening || port_ == 0) return ::testing::AssertionFailure() << "no listener: " << driver_->err();
    const bool answered = test::wait_until([&] { return ipc("settings:get").value("ok", false); });
    if (!answered) return ::testing::AssertionFailure() << "no answer to settings:get: " << driver_->out();
    return ::testing::AssertionSuccess();
  }

  // The channel's reply envelope ({"ok", "data"} or {"ok", "error"}); an empty object when the
  // shell refused the call.
  json ipc(const std::string& channel, const json& payload = nullptr) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30s);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    const json call = {{"cmd", "ipc_invoke"}, {"args", {{"request", {{"channel", channel}, {"payload", payload}}}}}};
    auto res = client.Post("/__harness/ipc", {{"Origin", origin}}, call.dump(), "text/plain");
    if (!res || res->status != 200) return json::object();
    // The shell's reply {"ok": true, "value": envelope} or {"ok": false, "error": text}.
    const json reply = json::parse(res->body, nullptr, false);
    if (!reply.is_object() || !reply.contains("value") || !reply["value"].is_object()) return json::object();
    return reply["value"];
  }
  ::testing::AssertionResult ipc_ok(const std::string& channel, const json& payload = nullptr) {
    const json reply = ipc(channel, payload);
    if (reply.value("ok", false)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << channel << " answered " << reply.dump() << "\n" << driver_->out();
  }

  // "vpn:start" in system-proxy mode, then the engine named by the guard once it has pointed
  // GNOME's proxy at its mixed inbound.
  pid_t connect() {
    const json reply = ipc("vpn:start", json::object());
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump() << "\n" << driver_->out();
    if (!reply.value("ok", false)) return -1;
    EXPECT_EQ(reply["data"]["state"], "connected");
    const json guard = read_json_file(guard_file());
    EXPECT_TRUE(guard.is_object() && guard["pid"].is_number_unsigned()) << guard.dump();
    if (!guard.is_object() || !guard["pid"].is_number_unsigned()) return -1;
    const pid_t pid = guard["pid"].get<pid_t>();
    engines_.push_back(pid);
    EXPECT_TRUE(test::wait_until([] { return GnomeKeyfile::mode() == "'manual'"; })) << driver_->out();
    for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.socks"}) {
      EXPECT_EQ(GnomeKeyfile::get(schema, "port"), std::to_string(mixed_port_)) << schema;
    }
    return pid;
  }

  // The page's first status read after the restart carries the recovery for its notice.
  void expect_recovery_notice() {
    // The recovery runs before the tray exists, which is no failure.
    EXPECT_EQ(driver_->out().find("[tray] Failed to refresh after VPN status change"), std::string::npos)
        << driver_->out();
    const json status = ipc("vpn:getStatus");
    EXPECT_EQ(status["data"]["state"], "disconnected") << status.dump();
    EXPECT_EQ(status["data"]["detail"], "RECOVERED_FROM_UNCLEAN_SHUTDOWN") << status.dump();
  }

  std::optional<shell::testing::TempHome> home_;
  std::optional<GnomeKeyfile> keyfile_;
  test::ScopedEnv env_;
  std::unique_ptr<test::ChildProcess> fakes_;
  std::string control_, ca_, mirror_;
  std::unique_ptr<test::ChildProcess> driver_;
  std::vector<pid_t> engines_;
  int mixed_port_ = 0;
  int port_ = 0;
};

TEST_F(CrashRecovery, TwentyKillsOfAConnectedSystemProxyRunRecoverEachTime) {
  ASSERT_TRUE(start_driver());
  // Signed in as the page does it: the mirror's configuration first, then the login.
  ASSERT_TRUE(ipc_ok("app:ensureRuntimeConfigReady"));
  ASSERT_TRUE(ipc_ok("auth:login", {{"email", kEmail}, {"password", "secret-1"}}));
  ASSERT_TRUE(ipc_ok("settings:set", {{"proxyMode", "system-proxy"}}));

  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t engine = connect();
    ASSERT_GT(engine, 0);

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
    expect_recovery_notice();
  }

  // The last recovered start connects again too, and a stop then leaves everything clean.
  const pid_t last = connect();
  ASSERT_GT(last, 0);
  ASSERT_TRUE(ipc_ok("vpn:stop"));
  std::erase(engines_, last);  // the driver reaped it
  EXPECT_EQ(GnomeKeyfile::mode(), "'none'");
  EXPECT_FALSE(fs::exists(guard_file()));
}

// Killed after the spawn and before the engine's control interface answers, ten times: the
// engine has already pointed GNOME's proxy at itself and holds its ports. Each next launch
// finds it through the guard, ends it and switches the proxy off, and a later start connects.
TEST_F(CrashRecovery, KillsBetweenTheSpawnAndTheControllersAnswerRecoverEachTime) {
  constexpr int kWindowRounds = 10;
  // A control interface that opens long after every kill keeps each start in that window.
  ASSERT_TRUE(test::write_region_templates(
      test::region_template(json::array({test::mixed_inbound(mixed_port_)}), {{"control_api_after_ms", 120000}})));
  ASSERT_TRUE(start_driver());
  ASSERT_TRUE(ipc_ok("app:ensureRuntimeConfigReady"));
  ASSERT_TRUE(ipc_ok("auth:login", {{"email", kEmail}, {"password", "secret-1"}}));
  ASSERT_TRUE(ipc_ok("settings:set", {{"proxyMode", "system-proxy"}}));

  for (int round = 1; round <= kWindowRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The reply never comes: the application is killed while it waits for the engine.
    auto pending = std::async(std::launch::async, [this] { return ipc("vpn:start", json::object()); });
    pid_t engine = -1;
    const bool in_window = test::wait_until([&] {
      const json guard = read_json_file(guard_file());
      if (guard.is_object() && guard["pid"].is_number_unsigned()) engine = guard["pid"].get<pid_t>();
      return engine > 0 && GnomeKeyfile::mode() == "'manual'";
    });
    if (engine > 0) engines_.push_back(engine);
    ASSERT_TRUE(in_window) << "no guard naming the engine while it starts\n" << driver_->out();

    driver_->signal(SIGKILL);
    ASSERT_TRUE(driver_->wait_for(10s));
    (void)pending.get();
    ASSERT_EQ(::kill(engine, 0), 0) << "the engine did not outlive the application";

    ASSERT_TRUE(start_driver());
    const auto ended = reap(engine, 10s);
    ASSERT_TRUE(ended) << "the orphaned engine still runs";
    std::erase(engines_, engine);
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
    EXPECT_EQ(GnomeKeyfile::mode(), "'none'");
    EXPECT_FALSE(fs::exists(guard_file()));
    EXPECT_NE(driver_->out().find(kRecovered), std::string::npos) << driver_->out();
    expect_recovery_notice();
  }

  // An engine that answers again: the recovered application connects on its ports.
  ASSERT_TRUE(test::write_region_templates(test::region_template(json::array({test::mixed_inbound(mixed_port_)}))));
  const pid_t last = connect();
  ASSERT_GT(last, 0);
  ASSERT_TRUE(ipc_ok("vpn:stop"));
  std::erase(engines_, last);
  EXPECT_EQ(GnomeKeyfile::mode(), "'none'");
  EXPECT_FALSE(fs::exists(guard_file()));
}

// On a desktop with no StatusNotifierWatcher the tray item is on the bus but on no panel: a
// closed window would leave the system proxy on with no control. The close ends the run in order
// instead: the engine stopped, the proxy off, the guard gone, exit status 0.
TEST_F(CrashRecovery, WithNoWatcherOnTheBusAWindowCloseEndsTheRunWithTheProxyOff) {
  testing::SniHost host;
  std::string why;
  if (!host.start(why)) TALOMA_SKIP_OR_FAIL(why);
  ASSERT_TRUE(start_driver({"--status-notifier"}, {{"DBUS_SESSION_BUS_ADDRESS", host.address()}}));
  ASSERT_TRUE(ipc_ok("app:ensureRuntimeConfigReady"));
  ASSERT_TRUE(ipc_ok("auth:login", {{"email", kEmail}, {"password", "secret-1"}}));
  ASSERT_TRUE(ipc_ok("settings:set", {{"proxyMode", "system-proxy"}}));
  const auto item = host.request({{"cmd", "wait_name"}, {"prefix", "org.kde.StatusNotifierItem-"}});
  ASSERT_TRUE(item.contains("name")) << item.dump() << "\n" << driver_->out();
  const pid_t engine = connect();
  ASSERT_GT(engine, 0);

  (void)ipc("window:close");  // the answer may not come before the process ends
  const auto status = driver_->wait_for(60s);
  ASSERT_TRUE(status) << "the application kept running without its window: " << driver_->out();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << driver_->err();
  EXPECT_EQ(GnomeKeyfile::mode(), "'none'");
  EXPECT_FALSE(fs::exists(guard_file()));
  EXPECT_NE(::kill(engine, 0), 0) << "the engine outlived the application";
  std::erase(engines_, engine);
}

}  // namespace
}  // namespace taloma
