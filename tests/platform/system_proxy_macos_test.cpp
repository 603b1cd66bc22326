/*
 * Checks how macOS proxy settings are read and switched off through networksetup and route, with
 * scripted answers in place of real commands. A fake runner records each command and hands back a
 * prepared output, so a test can check both the result and the exact sequence of calls. Reading
 * and disabling first find the default route's device, then the enabled network service on that
 * device, and then address that service by name. Service lookup failures end the work early, while
 * failed writes do not stop the later ones.
 */
#include "platform/system_proxy_macos.hpp"

#include <gtest/gtest.h>

#include <map>

namespace taloma::platform {
namespace {

// A runner that records the command and answers as scripted.
struct FakeRunner {
  // An empty optional stands for a command that gave no result, which differs from one that ran
  // and exited with an error status.
  std::optional<core::CommandOutput> answer;
  std::vector<core::Command> seen;

  // The returned function keeps a pointer to this object, so the fake must outlive it. The answer
  // is looked up at call time, and a test may change it between calls.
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

// Two levels of optional are at work. A successful command with undecodable output gives a result
// that holds no list, while a command that fails gives an error in place of a result.
TEST(MacosProxyBypass, NotUtf8GivesNoListAndAFailedRunAnError) {
  FakeRunner fake;
  // The byte 0xff cannot occur in UTF-8, so the whole output is rejected although the command
  // exited with status 0.
  fake.answer = core::CommandOutput{0, "a\xff\n", ""};
  auto none = macos_proxy_bypass_list(fake.runner(), "networksetup", "Wi-Fi");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  fake.answer = std::nullopt;
  EXPECT_FALSE(macos_proxy_bypass_list(fake.runner(), "networksetup", "Wi-Fi"));
  // The status is in the form that wait returns, with the exit code in the second byte: 1 << 8 is
  // 256 and means exit code 1.
  fake.answer = core::CommandOutput{1 << 8, "", "** Error"};
  EXPECT_FALSE(macos_proxy_bypass_list(fake.runner(), "networksetup", "Wi-Fi"));
}

// Two services share en0, and the disabled one, marked with an asterisk in place of its number,
// comes first. A parser that took the first match on the device would pick "Old Wi-Fi".
constexpr const char* kServiceOrder =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "(1) USB Modem\n"
    "(Hardware Port: USB Modem, Device: en7)\n"
    "\n"
    "(*) Old Wi-Fi\n"
    "(Hardware Port: Wi-Fi, Device: en0)\n"
    "\n"
    "(2) Wi-Fi\n"
    "(Hardware Port: Wi-Fi, Device: en0)\n"
    "\n"
    "(3) Thunderbolt Bridge\n"
    "(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n";

constexpr const char* kRouteDefault =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";

// A macOS machine as networksetup and route show it: answers by the program's first argument
// and records every command line.
struct FakeMac {
  // The key is the first argument, not the program, so "-n" selects the answer of route and the
  // other keys belong to networksetup. Tests replace single entries to make one step fail.
  std::map<std::string, std::optional<core::CommandOutput>> answers = {
      {"-n", core::CommandOutput{0, kRouteDefault, ""}},
      {"-listnetworkserviceorder", core::CommandOutput{0, kServiceOrder, ""}},
      {"-getsocksfirewallproxy", core::CommandOutput{0, "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n", ""}},
      {"-getwebproxy", core::CommandOutput{0, "Enabled: Yes\nServer: 127.0.0.1\nPort: 2080\nAuthenticated Proxy Enabled: 0\n", ""}},
      {"-getsecurewebproxy", core::CommandOutput{0, "Enabled: Yes\nServer: 127.0.0.1\nPort: 2080\n", ""}},
      {"-getproxybypassdomains", core::CommandOutput{0, "*.local\n169.254/16\n", ""}},
  };
  std::vector<std::string> seen;

  CommandRunner runner() {
    return [this](core::Command command, std::uint32_t) -> std::optional<core::CommandOutput> {
      std::string line = command.program;
      // Arguments are joined with plain spaces and no quoting. The recorded line is meant for
      // comparison, and a service name with a space would look like two arguments.
      for (const auto& a : command.args) line += " " + a;
      seen.push_back(line);
      auto it = answers.find(command.args.empty() ? "" : command.args[0]);
      // Commands without an entry succeed with no output. The set commands rely on this, so a test
      // needs an entry just for those it wants to fail.
      if (it == answers.end()) return core::CommandOutput{0, "", ""};
      return it->second;
    };
  }
  // The facility's runner points back at this object, so commands from several facilities of one
  // fake end up in the same record.
  MacosSystemProxy facility() { return MacosSystemProxy(runner(), "/usr/sbin/networksetup", "/sbin/route"); }
};

TEST(MacosNetworkService, TheEnabledServiceOnTheDefaultRoutesDevice) {
  EXPECT_EQ(parse_default_route_interface(kRouteDefault), "en0");
  EXPECT_FALSE(parse_default_route_interface("route: writing to routing socket: not in table\n"));
  const auto services = parse_network_service_order(kServiceOrder);
  // The explanatory first line is no service, but the disabled service is kept with its flag set
  // to false. That makes four entries, and leaves the choice between them to the later lookup.
  ASSERT_EQ(services.size(), 4u);
  EXPECT_EQ(services[1], (NetworkService{"Old Wi-Fi", "en0", false}));
  EXPECT_EQ(services[3], (NetworkService{"Thunderbolt Bridge", "bridge0", true}));

  FakeMac mac;
  // The route gives en0; "Old Wi-Fi" matches but is disabled, so the search goes on to "Wi-Fi".
  EXPECT_EQ(macos_default_network_service(mac.runner(), "/usr/sbin/networksetup", "/sbin/route"), "Wi-Fi");
  EXPECT_EQ(mac.seen, (std::vector<std::string>{"/sbin/route -n get default", "/usr/sbin/networksetup -listnetworkserviceorder"}));

  // No default route, or one through a device that no enabled service uses: no service.
  mac.answers["-n"] = core::CommandOutput{1 << 8, "", "route: writing to routing socket: not in table"};
  EXPECT_FALSE(macos_default_network_service(mac.runner(), "networksetup", "route"));
  // Here both commands succeed, yet none of the four listed services has the device utun3, so the
  // lookup itself must report the error.
  mac.answers["-n"] = core::CommandOutput{0, "  interface: utun3\n", ""};
  auto none = macos_default_network_service(mac.runner(), "networksetup", "route");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "SYSTEM_PROXY_READ_FAILED");
}

TEST(MacosSystemProxy, ReadsTheThreeProxiesAndTheBypassList) {
  FakeMac mac;
  auto settings = mac.facility().read_settings();
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->service, "Wi-Fi");
  // "Server: " with nothing after it gives an empty host, and the port 0 is kept as read.
  EXPECT_EQ(settings->socks, (ProxySetting{false, "", 0}));
  EXPECT_EQ(settings->web, (ProxySetting{true, "127.0.0.1", 2080}));
  EXPECT_EQ(settings->secure_web, (ProxySetting{true, "127.0.0.1", 2080}));
  EXPECT_EQ(settings->bypass, "*.local,169.254/16");
  // "Enabled: Yes" with no server proxies nothing.
  EXPECT_EQ(parse_networksetup_proxy("Enabled: Yes\nServer: \nPort: 8080\n"), (ProxySetting{false, "", 8080}));
}

TEST(MacosSystemProxy, DisableTurnsEachProxyOffAndEmptiesTheBypassList) {
  FakeMac mac;
  ASSERT_TRUE(mac.facility().disable());
  // The order matters to this comparison: two lookups, three proxies switched off, then the bypass
  // list. "Empty" is the word networksetup takes to clear the list, not a domain name.
  EXPECT_EQ(mac.seen, (std::vector<std::string>{
                          "/sbin/route -n get default",
                          "/usr/sbin/networksetup -listnetworkserviceorder",
                          "/usr/sbin/networksetup -setwebproxystate Wi-Fi off",
                          "/usr/sbin/networksetup -setsecurewebproxystate Wi-Fi off",
                          "/usr/sbin/networksetup -setsocksfirewallproxystate Wi-Fi off",
                          "/usr/sbin/networksetup -setproxybypassdomains Wi-Fi Empty",
                      }));
}

TEST(MacosSystemProxy, ADisableFailureStillTriesTheRestAndReportsTheFirst) {
  FakeMac mac;
  // The first and the last of the four writes are made to fail in different ways. The error must
  // carry the web proxy's exit status and message, with the trailing newline removed, and say
  // nothing of the later failure.
  mac.answers["-setwebproxystate"] = core::CommandOutput{1 << 8, "", "** Error: The parameters were not valid.\n"};
  mac.answers["-setproxybypassdomains"] = std::nullopt;
  auto failed = mac.facility().disable();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            core::make_app_error("SYSTEM_PROXY_DISABLE_FAILED", "Failed to disable system proxy",
                                 nlohmann::json{{"reason", "networksetup -setwebproxystate Wi-Fi off exited with status 1: "
                                                           "** Error: The parameters were not valid."}}));
  // Two lookups and four writes make six commands, which shows that the first failed write did not
  // end the sequence.
  EXPECT_EQ(mac.seen.size(), 6u);

  FakeMac lost;
  lost.answers["-listnetworkserviceorder"] = std::nullopt;
  auto no_service = lost.facility().disable();
  ASSERT_FALSE(no_service);
  // The lookup error is reported under the code for disabling, although the lookup on its own uses
  // SYSTEM_PROXY_READ_FAILED.
  EXPECT_EQ(no_service.error().code, "SYSTEM_PROXY_DISABLE_FAILED");
  EXPECT_EQ(no_service.error().details, (nlohmann::json{{"reason", "networksetup could not list the network services"}}));
  // Without a service name there is nothing to write to, so the sequence stops after the two
  // lookups.
  EXPECT_EQ(lost.seen.size(), 2u);
}

}  // namespace
}  // namespace taloma::platform
