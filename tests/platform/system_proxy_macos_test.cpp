#include "platform/system_proxy_macos.hpp"

#include <gtest/gtest.h>

namespace taloma::platform {
namespace {

// A runner that records the command and answers as scripted.
struct FakeRunner {
  std::optional<core::CommandOutput> answer;
  std::vector<core::Command> seen;

  CommandRunner runner() {
    return [this](core::Command command, std::uint32_t) {
      seen.push_back(std::move(command));
      return answer;
    };
  }
};

TEST(MacosProxyBypass, NonEmptyLinesJoined) {
  FakeRunner fake;
  fake.answer = core::CommandOutput{0, "*.local\n169.254/16\n\nexample.com\n", ""};
  auto list = macos_proxy_bypass_list(fake.runner(), "/usr/sbin/networksetup", "Wi-Fi");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "*.local,169.254/16,example.com");
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0].program, "/usr/sbin/networksetup");
  EXPECT_EQ(fake.seen[0].args, (std::vector<std::string>{"-getproxybypassdomains", "Wi-Fi"}));
}

TEST(MacosProxyBypass, NotUtf8GivesNoListAndAFailedRunAnError) {
  FakeRunner fake;
  fake.answer = core::CommandOutput{0, "a\xff\n", ""};
  auto none = macos_proxy_bypass_list(fake.runner(), "networksetup", "Wi-Fi");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  fake.answer = std::nullopt;
  EXPECT_FALSE(macos_proxy_bypass_list(fake.runner(), "networksetup", "Wi-Fi"));
  fake.answer = core::CommandOutput{1 << 8, "", "** Error"};
  EXPECT_FALSE(macos_proxy_bypass_list(fake.runner(), "networksetup", "Wi-Fi"));
}

}  // namespace
}  // namespace taloma::platform
