#include "platform/single_instance.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/user_folders.hpp"
#include "support/fake_single_instance.hpp"
#include "support/temp_home.hpp"

namespace taloma::platform {
namespace {

namespace fs = std::filesystem;

using Launch = std::pair<std::vector<std::string>, std::string>;

struct Backend {
  std::string name;
  // Makes instances that can meet one another.
  std::function<std::function<std::unique_ptr<SingleInstance>()>()> maker;
};
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class SingleInstanceContract : public ::testing::TestWithParam<Backend> {
 protected:
  test::TempHome home_;
  std::function<std::unique_ptr<SingleInstance>()> make_ = GetParam().maker();

  // Listens on `instance` for `identifier`; the launches it receives come through the future.
  static std::shared_ptr<std::promise<Launch>> listen(SingleInstance& instance, const std::string& identifier) {
    auto got = std::make_shared<std::promise<Launch>>();
    EXPECT_TRUE(instance.listen(identifier, [got](std::vector<std::string> args, std::string cwd) {
      got->set_value({std::move(args), std::move(cwd)});
    }));
    return got;
  }
};

TEST_P(SingleInstanceContract, NobodyListeningMeansNoHandOver) {
  EXPECT_FALSE(make_()->hand_over("com.taloma.desktop", {"taloma"}, "/"));
}

TEST_P(SingleInstanceContract, HandOverReachesTheRunningInstanceWhole) {
  auto running = make_();
  auto got = listen(*running, "com.taloma.desktop");
  const std::vector<std::string> args{"/opt/Taloma App/taloma", "--flag", "ünïcode \"quoted\"", ""};
  ASSERT_TRUE(make_()->hand_over("com.taloma.desktop", args, "/some/work dir"));
  auto f = got->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), (Launch{args, "/some/work dir"}));
}

TEST_P(SingleInstanceContract, IdentifiersDoNotMixAndStopEndsTheRendezvous) {
  auto running = make_();
  auto got = listen(*running, "com.taloma.desktop");
  EXPECT_FALSE(make_()->hand_over("com.other.app", {"other"}, "/"));
  EXPECT_NE(running->rendezvous("com.taloma.desktop"), running->rendezvous("com.other.app"));
  running->stop();
  running->stop();  // twice is fine
  EXPECT_FALSE(make_()->hand_over("com.taloma.desktop", {"taloma"}, "/"));

  // A later instance takes over the name.
  auto next = make_();
  auto again = listen(*next, "com.taloma.desktop");
  ASSERT_TRUE(make_()->hand_over("com.taloma.desktop", {"taloma", "again"}, "/"));
  auto f = again->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get().first, (std::vector<std::string>{"taloma", "again"}));
}

INSTANTIATE_TEST_SUITE_P(
    Backends, SingleInstanceContract,
    ::testing::Values(
        Backend{"linux",
                [] {
                  return std::function<std::unique_ptr<SingleInstance>()>(
                      [] { return make_unix_single_instance(make_linux_user_folders()); });
                }},
        Backend{"macos",
                [] {
                  return std::function<std::unique_ptr<SingleInstance>()>(
                      [] { return make_unix_single_instance(make_macos_user_folders()); });
                }},
        Backend{"fake",
                [] {
                  auto world = std::make_shared<test::FakeInstanceWorld>();
                  return std::function<std::unique_ptr<SingleInstance>()>(
                      [world] { return std::make_unique<test::FakeSingleInstance>(world); });
                }}),
    [](const auto& info) { return info.param.name; });

TEST(UnixSingleInstance, RendezvousIsASocketInTheRuntimeFolder) {
  test::TempHome home;
  EXPECT_EQ(make_unix_single_instance(make_linux_user_folders())->rendezvous("com.taloma.desktop"),
            home.runtime_dir() / "com.taloma.desktop.sock");
  EXPECT_EQ(make_unix_single_instance(make_macos_user_folders())->rendezvous("com.taloma.desktop"),
            home.tmp_dir() / "com.taloma.desktop.sock");
  auto running = make_unix_single_instance(make_linux_user_folders());
  ASSERT_TRUE(running->listen("com.taloma.desktop", {}));
  EXPECT_TRUE(fs::is_socket(home.runtime_dir() / "com.taloma.desktop.sock"));
  running->stop();
  EXPECT_FALSE(fs::exists(home.runtime_dir() / "com.taloma.desktop.sock"));
}

TEST(UnixSingleInstance, OverlongNameFails) {
  test::TempHome home;
  auto running = make_unix_single_instance(make_linux_user_folders());
  EXPECT_FALSE(running->listen(std::string(200, 'x'), {}));
}

}  // namespace
}  // namespace taloma::platform
