/*
 * Checks two ways of turning the machine's IPv4 addresses into a list of interface and address
 * pairs: parsing ifconfig text and asking the system itself. Sample text drives the parser tests,
 * a scripted command runner feeds the ifconfig source without starting a process, and the last
 * test compares the system's answer with what the real ip program prints. Results are compared as
 * whole values, so order and repeats count.
 */
#include "platform/network_fingerprint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/command.hpp"
#include "support/ci.hpp"

namespace taloma::platform {
namespace {

// Interfaces as ifconfig prints them: physical ones with IPv4 and IPv6, virtual ones that must
// never count, a CRLF line, a repeated address and an "inet" line without an address.
constexpr const char* kIfconfig =
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\tinet 127.0.0.1 netmask 0xff000000\n"
    "\tinet6 ::1 prefixlen 128\n"
    "en1: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet 10.0.0.7 netmask 0xffffff00 broadcast 10.0.0.255\r\n"
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether 3c:22:fb:00:00:01\n"
    "\tinet6 fe80::1%en0 prefixlen 64 secured scopeid 0x6\n"
    "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "\tinet 192.168.1.3 netmask 0xffffff00\n"
    "\tinet \n"
    "awdl0: flags=8943<UP,BROADCAST,RUNNING,PROMISC,SIMPLEX,MULTICAST> mtu 1484\n"
    "\tinet 169.254.10.1 netmask 0xffff0000\n"
    "bridge100: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet 192.168.64.1 netmask 0xffffff00\n"
    "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
    "\tinet 172.19.0.1 --> 172.19.0.1 netmask 0xfffffffc\n"
    "LO2: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\tinet 127.0.0.2 netmask 0xff000000\n";

const NetworkFingerprint kExpected = {{"en0", "192.168.1.20"}, {"en0", "192.168.1.3"}, {"en1", "10.0.0.7"}};

TEST(IfconfigFingerprint, KeepsOnlyIpv4OfPhysicalInterfacesSortedAndUnique) {
  EXPECT_EQ(parse_ifconfig_fingerprint(kIfconfig), kExpected);
  EXPECT_EQ(parse_ifconfig_fingerprint(""), NetworkFingerprint{});
  // An indented line before any header has no interface to belong to.
  EXPECT_EQ(parse_ifconfig_fingerprint("\tinet 10.1.1.1 netmask 0xff000000\n"), NetworkFingerprint{});
}

TEST(IfconfigFingerprint, OnlyPhysicalIpv4ChangesTheFingerprint) {
  // Each case appends a block to this text, so a header such as en0 can occur twice. The later
  // block must add to the earlier one: if it replaced it, the IPv6-only case would lose the en0
  // addresses and count as a change.
  const std::string base = kIfconfig;
  struct Case {
    const char* name;
    std::string text;
    bool changes;
  };
  const Case cases[] = {
      {"new address on en0", base + "en0: flags=1\n\tinet 192.168.1.99 netmask 0xffffff00\n", true},
      {"new interface en5", base + "en5: flags=1\n\tinet 10.9.9.9 netmask 0xffffff00\n", true},
      {"utun3 address", base + "utun3: flags=1\n\tinet 172.19.0.9 netmask 0xffffff00\n", false},
      {"awdl0 address", base + "awdl0: flags=1\n\tinet 169.254.1.2 netmask 0xffff0000\n", false},
      {"bridge100 address", base + "bridge100: flags=1\n\tinet 192.168.65.1 netmask 0xffffff00\n", false},
      {"tun and lo", base + "tun0: flags=1\n\tinet 10.8.0.2\nlo1: flags=1\n\tinet 127.0.0.9\n", false},
      {"only IPv6 on en0", base + "en0: flags=1\n\tinet6 2001:db8::5 prefixlen 64\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks only whether the result differs from the base, not what the new pairs are.
    EXPECT_EQ(parse_ifconfig_fingerprint(c.text) != kExpected, c.changes);
  }
}

TEST(IfconfigFingerprint, RunsIfconfigAllWithItsDeadlineAndFailsClosed) {
  std::vector<std::pair<core::Command, std::uint32_t>> runs;
  // The runner below captures this by reference, so assigning it between reads decides what the
  // next run returns.
  std::optional<core::CommandOutput> answer = core::CommandOutput{0, kIfconfig, ""};
  IfconfigFingerprint source(
      [&](core::Command command, std::uint32_t secs) {
        runs.emplace_back(std::move(command), secs);
        return answer;
      },
      "/sbin/ifconfig");
  EXPECT_EQ(source.read_network_fingerprint(), kExpected);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first.program, "/sbin/ifconfig");
  EXPECT_EQ(runs[0].first.args, std::vector<std::string>{"-a"});
  EXPECT_EQ(runs[0].second, 3u);

  // The first field is a wait status with the exit code in its second byte, so 1 << 8 is 256 and
  // means exit code 1. The output is still complete, which shows that the exit code alone makes
  // the read fail. The failure is nullopt, not an empty fingerprint, which would look like a
  // machine without addresses.
  answer = core::CommandOutput{1 << 8, kIfconfig, ""};  // exit code 1
  EXPECT_EQ(source.read_network_fingerprint(), std::nullopt);
  answer = std::nullopt;  // did not start or passed the deadline
  EXPECT_EQ(source.read_network_fingerprint(), std::nullopt);
}

// The interfaces of `ip -4 -o addr`, one line each: "N: name    inet a.b.c.d/len ...".
NetworkFingerprint from_ip_addr(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string index, name, family, address;
    if (!(words >> index >> name >> family >> address) || family != "inet") continue;
    pairs.emplace_back(name, address.substr(0, address.find('/')));
  }
  // Loopback lines are handed over too, so the comparison below relies on make_network_fingerprint
  // to drop them.
  return make_network_fingerprint(std::move(pairs));
}

TEST(GetifaddrsFingerprint, MatchesTheSystemsOwnListWithoutLoopback) {
  const std::string ip = "/usr/sbin/ip";
  if (!std::filesystem::exists(ip)) TALOMA_SKIP_OR_FAIL(ip << " is missing");
  auto listed = core::run_command_with_timeout(core::Command(ip, {"-4", "-o", "addr"}), 10);
  ASSERT_TRUE(listed && core::exited_with(*listed, 0));

  // Read straight after the listing, since an address that changes in between would make the two
  // differ.
  const auto fingerprint = GetifaddrsFingerprint().read_network_fingerprint();
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, from_ip_addr(listed->stdout_bytes));
  // Equality alone would still hold if both sides let loopback through, so the names are checked
  // as well.
  for (const auto& [name, address] : *fingerprint) EXPECT_FALSE(name.starts_with("lo")) << name;
}

}  // namespace
}  // namespace taloma::platform
