/*
 * Takes a real engine process through start, status and stop behind the fixture's fake prompt and
 * sudo programs. One port and one secret go both into the engine's configuration and into the HTTP
 * client that polls it. The binary has to be replaced before its digest is recorded, and both must
 * be done before the start.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/privileged_helper.hpp"
#include "privileged_fixture.hpp"
#include "support/fake_sing_box.hpp"

namespace taloma::platform {
namespace {

using testing::PrivilegedTest;


// The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it back.
// The socket is closed so that the engine can bind the port itself.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The status of GET /version, polled until the controller answers or about 10 s pass.
int version_status(int port, const std::string& secret) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::milliseconds(200));
  for (int i = 0; i < 50; ++i) {
    // Any HTTP answer ends the polling, including 401, so a wrong secret is reported at once.
    if (auto res = client.Get("/version", {{"Authorization", "Bearer " + secret}})) return res->status;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return -1;
}

TEST_F(PrivilegedTest, HelperStartsReportsAndStopsTheEngineThroughSudo) {
  const int port = free_loopback_port();
  const std::string secret = "s3cret";
  // The stand-in engine itself, so the helper runs a real engine process.
  std::filesystem::remove(engine.binary);
  // copy_file fails on an existing target, hence the removal first.
  std::filesystem::copy_file(test::fake_sing_box_path(), engine.binary);
  vouch_for_engine();
  write_file(engine.config,
             nlohmann::json{{"log", {{"level", "info"}}},
                            {"experimental",
                             {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(port)},
                                             {"secret", secret}}}}}}
                 .dump());
  auto shell = make_linux_admin_shell();

  ASSERT_TRUE(privileged_start_job(*state, *shell, engine.binary, engine.config));
  EXPECT_EQ(version_status(port, secret), 200);
  EXPECT_EQ(version_status(port, "wrong"), 401);
  EXPECT_TRUE(privileged_status_job());
  EXPECT_EQ(privileged_status_if_installed(), true);

  ASSERT_TRUE(privileged_stop_job(*state, *shell));
  EXPECT_EQ(run_privileged_helper("status", std::nullopt, std::nullopt), false);
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::milliseconds(200));
  EXPECT_FALSE(client.Get("/version")) << "the controller is gone with the engine";
  // The stop reused the installed helper without a second prompt.
  EXPECT_EQ(fakes.calls_of("pkexec").size(), 1u);
}

}  // namespace
}  // namespace taloma::platform
