// sudo refusing this account the privileged helper, as when another account of the machine
// installed the one rule file over ours.

#include <gtest/gtest.h>

#include "app/vpn_wiring.hpp"
#include "core/log.hpp"
#include "core/encoding.hpp"
#include "crypto/app_data.hpp"
#include "runtime_config/runtime_config.hpp"
#include "singbox/download.hpp"
#include "platform/privileged_helper.hpp"
#include "support/fake_admin_shell.hpp"
#include "support/fake_programs.hpp"
#include "vpn_runtime_fixture.hpp"

namespace taloma::test {
namespace {

namespace fs = std::filesystem;

// Puts the application in the state where the helper is on disk but asking sudo for it is refused,
// because the rule names a different user.
class PrivilegedRefusal : public VpnRuntimeTest {
 protected:
  // The helper installed, the rule naming another account.
  static void install_foreign_rule(const FakePrograms& fakes) {
    fs::create_directories(platform::installed_helper_dir());
    fs::copy_file(FakePrograms::shipped_helper_source(), platform::installed_helper_path());
    fs::create_directories(fakes.env->sudoers_dir);
    auto files = platform::privileged_engine_files();
    ASSERT_TRUE(files);
    // The rule covers the right binary and configuration; the user name alone keeps this account
    // out, so the refusal cannot come from a wrong path.
    std::ofstream(platform::sudoers_rule_path()) << platform::sudoers_rule_text("someone_else", files->binary, files->config);
  }
  static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  static std::string error_code(const json& reply) {
    return reply.value("ok", false) ? "" : reply["error"].value("code", "?");
  }
};

// A system-proxy start asks the helper whether a TUN runtime is up. With no guard file the refusal
// counts as "nothing running", so two starts in a row connect.
TEST_F(PrivilegedRefusal, WithNoGuardASystemProxyStartConnects) {
  // Made after the fixture's HOME, so it gives way before it.
  FakePrograms fakes;
  auto admin = std::make_shared<FakeAdminShell>();
  log::CaptureSink logs;
  // Replaces the fixture's counting services with the real helper jobs. It comes before
  // install_services, which copies `services` into a freshly built state.
  services = app::vpn_runtime_services(admin);
  install_services();
  prepare();
  install_foreign_rule(fakes);
  start_app();

  const json started = call("vpn:start", json::object());
  ASSERT_EQ(error_code(started), "") << started.dump();
  EXPECT_EQ(started["data"]["state"], "connected");
  EXPECT_FALSE(fakes.calls_of("sudo").empty()) << "the helper was asked, and sudo refused";
  EXPECT_TRUE(admin->scripts().empty()) << "a system-proxy start never prompts";
  ASSERT_EQ(error_code(call("vpn:stop", nullptr)), "");
  ASSERT_EQ(error_code(call("vpn:start", json::object())), "");
  EXPECT_EQ(logs.count_containing("sudo refuses this account the privileged helper"), 1u) << "logged once";
  ASSERT_EQ(error_code(call("vpn:stop", nullptr)), "");
}

// The TUN start asks for the installation, as when no rule exists, and then runs.
TEST_F(PrivilegedRefusal, WithNoGuardATunStartAsksForTheInstallation) {
  FakePrograms fakes;
  auto admin = std::make_shared<FakeAdminShell>();
  use_app_services(admin);
  install_services();
  prepare(json::object(), true, selection::ProxyMode::Tun);
  install_foreign_rule(fakes);
  // The configuration is stored on the state, so this comes after install_services, which builds a
  // new state while no application is up.
  ASSERT_TRUE(runtime_config::store_runtime_app_config(*state, config_vouching_for_fake_engine()));
  start_app();

  const json started = call("vpn:start", json::object());
  ASSERT_EQ(error_code(started), "") << started.dump();
  EXPECT_EQ(admin->scripts().size(), 1u);
  // The installation has overwritten the foreign rule: the file now opens this account's own
  // entry.
  EXPECT_NE(read_text(platform::sudoers_rule_path()).find(*platform::sudoers_user(::getuid()) + " ALL"), std::string::npos);
  ASSERT_EQ(error_code(call("vpn:stop", nullptr)), "");
  EXPECT_FALSE(platform::privileged_status_job());
}

// The guard file decides how a refusal is read: with it a TUN engine may be up, so the query
// reports the error; without it the answer is a plain false.
TEST_F(PrivilegedRefusal, WithATunGuardTheRefusedStatusStillCounts) {
  FakePrograms fakes;
  prepare();
  install_foreign_rule(fakes);
  auto guard = crypto::app_data_path(vpn_process::kTunRuntimeGuardFile);
  ASSERT_TRUE(guard);
  fs::create_directories(guard->parent_path());
  // The two halves of the test differ in nothing but the presence of this file; the helper and the
  // foreign rule stay as they are.
  std::ofstream(*guard) << "{}";
  auto status = platform::privileged_status_if_installed();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "MAC_RUNTIME_STATUS_FAILED");
  fs::remove(*guard);
  EXPECT_EQ(platform::privileged_status_if_installed(), false);
}

}  // namespace
}  // namespace taloma::test
