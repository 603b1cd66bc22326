/*
 * Checks where the client looks for Discord's socket and in what order. The table turns an
 * environment into a folder and the folder into candidate paths, while the Discovery tests run the
 * whole search against listeners in temporary folders and count its attempts through the
 * environment lookup. The last test covers the limits on what fits in a socket address.
 */
#include "discord_presence/discord_ipc/socket_paths.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "discord_presence/discord_ipc/discord_ipc.hpp"
#include "discord_presence/presence_fixture.hpp"
#include "support/fake_discord.hpp"

namespace taloma::discord_ipc {
namespace {

using discord_test::EnvMap;
using discord_test::env_of;

struct DirCase {
  const char* name;
  EnvMap env;
  std::string first_path;  // attempt 0
  std::string fifth_path;  // attempt 4
};
void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

class CandidatePaths : public testing::TestWithParam<DirCase> {};

TEST_P(CandidatePaths, FollowTheEnvironment) {
  const auto& c = GetParam();
  const auto env = env_of(c.env);
  const std::string dir = discord_ipc_socket_dir(env);
  // There are four prefixes per socket number, so attempts 0 and 4 are both without a prefix, for
  // numbers 0 and 1.
  EXPECT_EQ(discord_ipc_candidate_path(dir, 0), c.first_path);
  EXPECT_EQ(discord_ipc_candidate_path(dir, 4), c.fifth_path);
}

// The bytes FF and FE cannot occur in UTF-8.
const std::string kNotUtf8 = "/tmp/\xff\xfe";

// The first variable that is set wins, in the order XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP. An empty
// value still wins and gives a relative path, while one that is not UTF-8 is passed over. With
// SNAP set, the last component of the chosen folder is dropped: /run/user/1000/snap.x becomes
// /run/user/1000, and /tmp becomes empty, so the path is relative again.
INSTANTIATE_TEST_SUITE_P(
    Cases, CandidatePaths,
    testing::Values(
        DirCase{"TmpdirWithTrailingSlash", {{"TMPDIR", "/var/folders/xy/T/"}}, "/var/folders/xy/T/discord-ipc-0",
                "/var/folders/xy/T/discord-ipc-1"},
        DirCase{"NothingSetIsRelative", {}, "discord-ipc-0", "discord-ipc-1"},
        DirCase{"XdgBeatsTheOthers",
                {{"XDG_RUNTIME_DIR", "/run/user/0"}, {"TMPDIR", "/a"}, {"TMP", "/b"}, {"TEMP", "/c"}},
                "/run/user/0/discord-ipc-0", "/run/user/0/discord-ipc-1"},
        DirCase{"TmpBeforeTemp", {{"TMP", "/b"}, {"TEMP", "/c"}}, "/b/discord-ipc-0", "/b/discord-ipc-1"},
        DirCase{"TempLast", {{"TEMP", "/c"}}, "/c/discord-ipc-0", "/c/discord-ipc-1"},
        DirCase{"EmptyValueCountsAsSet", {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "/a"}}, "discord-ipc-0",
                "discord-ipc-1"},
        DirCase{"NonUtf8ValueCountsAsUnset", {{"XDG_RUNTIME_DIR", kNotUtf8}, {"TMPDIR", "/a"}}, "/a/discord-ipc-0",
                "/a/discord-ipc-1"},
        DirCase{"SnapNarrowsXdgToItsParent", {{"SNAP", "/snap/x/1"}, {"XDG_RUNTIME_DIR", "/run/user/1000/snap.x"}},
                "/run/user/1000/discord-ipc-0", "/run/user/1000/discord-ipc-1"},
        DirCase{"EmptySnapCountsAsSet", {{"SNAP", ""}, {"XDG_RUNTIME_DIR", "/run/user/1000/snap.x"}},
                "/run/user/1000/discord-ipc-0", "/run/user/1000/discord-ipc-1"},
        DirCase{"SnapWithXdgWithoutSlash", {{"SNAP", "s"}, {"XDG_RUNTIME_DIR", "run"}}, "discord-ipc-0",
                "discord-ipc-1"},
        DirCase{"SnapWithOnlyTmpdirEmptiesIt", {{"SNAP", "s"}, {"TMPDIR", "/tmp"}}, "discord-ipc-0", "discord-ipc-1"},
        DirCase{"NonUtf8SnapCountsAsUnset", {{"SNAP", "\xff"}, {"TMPDIR", "/tmp"}}, "/tmp/discord-ipc-0",
                "/tmp/discord-ipc-1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CandidatePaths, FortyAttemptsNumberOuterPrefixInner) {
  const std::string expected_first[] = {"/tmp/discord-ipc-0", "/tmp/app/com.discordapp.Discord/discord-ipc-0",
                                        "/tmp/snap.discord-canary/discord-ipc-0", "/tmp/snap.discord/discord-ipc-0",
                                        "/tmp/discord-ipc-1"};
  for (std::size_t i = 0; i < std::size(expected_first); ++i) {
    EXPECT_EQ(discord_ipc_candidate_path("/tmp", i), expected_first[i]);
  }
  // Attempt i uses number i / 4 and prefix i % 4: 15 gives number 3 with the last prefix, and the
  // final attempt, 39, gives number 9 with the same prefix.
  EXPECT_EQ(discord_ipc_candidate_path("/tmp", 15), "/tmp/snap.discord/discord-ipc-3");
  EXPECT_EQ(discord_ipc_candidate_path("/tmp", kSocketAttempts - 1), "/tmp/snap.discord/discord-ipc-9");
}

// Counts the attempts through the lookups of XDG_RUNTIME_DIR, one per attempt.
struct CountingEnv {
  // Shared so that the test can still read the count after the lookup has been stored in the
  // settings; copies of the lookup add to the same counter.
  std::shared_ptr<std::atomic<int>> xdg_reads = std::make_shared<std::atomic<int>>(0);
  EnvLookup lookup(std::string first_dir, std::string later_dir = {}, int switch_after = 1000) const {
    // Captures values and the shared counter rather than this, so the lookup does not depend on
    // the CountingEnv staying alive.
    return [reads = xdg_reads, first_dir, later_dir, switch_after](std::string_view name) -> std::optional<std::string> {
      // SNAP reads as unset as well, so the folder is used exactly as given.
      if (name != "XDG_RUNTIME_DIR") return std::nullopt;
      // The count goes up before the comparison: with switch_after 8, reads 1 to 8 give first_dir
      // and read 9 gives later_dir.
      return ++*reads <= switch_after ? first_dir : later_dir;
    };
  }
};

TEST(Discovery, SocketOnlyUnderSnapDiscordThreeIsReachedOnTheSixteenthAttempt) {
  discord_test::TempDir dir;
  test::FakeDiscordPeer peer(dir / "snap.discord/discord-ipc-3");
  CountingEnv env;
  IpcSettings settings;
  settings.env = env.lookup(dir.path().string());
  DiscordIpcSocket record("42");
  ASSERT_TRUE(connect_discord_ipc(record, settings));
  // The socket sits at attempt index 15 (3 * 4 + 3), and one read per attempt from index 0 makes
  // 16.
  EXPECT_EQ(env.xdg_reads->load(), 16);
  EXPECT_TRUE(peer.wait_for_frames(1, 0));
}

TEST(Discovery, ReadsTheEnvironmentAnewForEveryAttempt) {
  discord_test::TempDir empty, later;
  // Attempt 8 is discord-ipc-2 without prefix; by then the folder has changed.
  test::FakeDiscordPeer peer(later / "discord-ipc-2");
  // Read once, the folder would stay `empty` and this one would answer.
  test::FakeDiscordPeer decoy(empty / "discord-ipc-2");
  CountingEnv env;
  IpcSettings settings;
  settings.env = env.lookup(empty.path().string(), later.path().string(), 8);
  DiscordIpcSocket record("42");
  ASSERT_TRUE(connect_discord_ipc(record, settings));
  // Attempts 0 to 7 find nothing in the first folder, which has no socket numbered 0 or 1; the
  // ninth read switches folders and that attempt connects.
  EXPECT_EQ(env.xdg_reads->load(), 9);
  EXPECT_TRUE(peer.wait_for_frames(1, 0));
  EXPECT_EQ(decoy.connections(), 0);
}

TEST(Discovery, AddressMustFitSunPathWithItsNul) {
  struct Case {
    std::string path;
    bool fits;
  };
  // sun_path holds 108 bytes on Linux, so 107 characters and the closing NUL just fit. The third
  // path is given its length of 8 to keep the NUL inside it, and is refused because the address
  // would end there.
  const Case cases[] = {{std::string(107, 'a'), true},
                        {std::string(108, 'a'), false},
                        {std::string("/tmp/a\0b", 8), false},
                        {"discord-ipc-0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size());
    auto addr = detail::unix_address(c.path);
    ASSERT_EQ(addr.has_value(), c.fits);
    if (c.fits) {
      // Reading sun_path as a C string also checks that it is terminated.
      EXPECT_EQ(std::string(addr->sun_path), c.path);
    }
  }
}

}  // namespace
}  // namespace taloma::discord_ipc
