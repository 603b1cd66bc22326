/*
 * Runs the same hand-over checks against the Unix single-instance code, with Linux and with macOS
 * folders, and against the in-memory fake, so that the fake stays true to the real one. One
 * instance listens for an identifier; another hands over its arguments and working folder, which
 * come back to the test through a promise and a future. The later tests look only at the Unix
 * code: where its socket lies, who may reach it and what happens when its folder is shared,
 * replaced by a link or left open.
 */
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
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace taloma::platform {
namespace {

namespace fs = std::filesystem;

using Launch = std::pair<std::vector<std::string>, std::string>;

// One implementation to test. Calling maker gives a factory, and instances from one factory can
// reach one another; a new call starts apart where the backend keeps its meeting place in memory.
struct Backend {
  std::string name;
  // Makes instances that can meet one another.
  std::function<std::function<std::unique_ptr<SingleInstance>()>()> maker;
};
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class SingleInstanceContract : public ::testing::TestWithParam<Backend> {
 protected:
  test::TempHome home_;
  // Members are built in the order they are declared, so the temporary home exists before the
  // factory is made and outlives it.
  std::function<std::unique_ptr<SingleInstance>()> make_ = GetParam().maker();

  // Listens on `instance` for `identifier`; the launches it receives come through the future.
  static std::shared_ptr<std::promise<Launch>> listen(SingleInstance& instance, const std::string& identifier) {
    // Shared between the callback and the test, so the promise lives as long as either needs it. A
    // promise takes one value: a second launch to the same listener would throw in the callback.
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
  // Spaces, quotes, non-ASCII letters and an empty last argument would be lost or split if the
  // arguments were joined and cut apart again on the way.
  const std::vector<std::string> args{"/opt/Taloma App/taloma", "--flag", "ünïcode \"quoted\"", ""};
  ASSERT_TRUE(make_()->hand_over("com.taloma.desktop", args, "/some/work dir"));
  auto f = got->get_future();
  // The time limit turns a launch that never arrives into a failure; f.get() alone would wait
  // forever.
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
                  // Made once per maker call and captured by the factory, so instances within a
                  // test share this world while each test gets a new one.
                  auto world = std::make_shared<test::FakeInstanceWorld>();
                  return std::function<std::unique_ptr<SingleInstance>()>(
                      [world] { return std::make_unique<test::FakeSingleInstance>(world); });
                }}),
    [](const auto& info) { return info.param.name; });

TEST(UnixSingleInstance, RendezvousIsASocketInTheRuntimeFolder) {
  test::TempHome home;
  // Closed to others, the folder holds the socket directly. A shared one gets a folder in between,
  // as the next test shows.
  fs::permissions(home.tmp_dir(), fs::perms::owner_all);  // as macOS keeps TMPDIR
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

// Without XDG_RUNTIME_DIR the runtime folder is a shared one (/tmp): each account and home
// meets in a folder of its own there, which must be ours and closed to others.
TEST(UnixSingleInstance, InASharedTemporaryFolderHomesDoNotMeet) {
  test::TempHome home;
  const fs::path shared = home.root() / "shared-tmp";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  // With both XDG variables unset, HOME is what differs between the instances below.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("TMPDIR", shared.string());
  // HOME stays changed until the next call, so an instance is made just before it is used.
  const auto in_home = [&](const std::string& name) {
    env.set("HOME", (home.root() / name).string());
    return make_unix_single_instance(make_linux_user_folders());
  };

  auto first = in_home("ann");
  const fs::path socket = first->rendezvous("com.taloma.desktop");
  // The socket lies two levels below the shared folder: the level in between belongs to one
  // account and home.
  EXPECT_EQ(socket.parent_path().parent_path(), shared);
  EXPECT_NE(socket.parent_path(), shared);
  auto got = std::make_shared<std::promise<Launch>>();
  ASSERT_TRUE(first->listen("com.taloma.desktop", [got](std::vector<std::string> args, std::string cwd) {
    got->set_value({std::move(args), std::move(cwd)});
  }));
  ASSERT_TRUE(fs::is_socket(socket));
  EXPECT_EQ(fs::status(socket.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  EXPECT_FALSE(in_home("bob")->hand_over("com.taloma.desktop", {"taloma"}, "/")) << "another home met this one";
  EXPECT_NE(in_home("bob")->rendezvous("com.taloma.desktop"), socket);
  // A second instance with the same home must arrive at the same folder, or it would not find the
  // first.
  ASSERT_TRUE(in_home("ann")->hand_over("com.taloma.desktop", {"taloma"}, "/"));
  auto f = got->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  first->stop();

  // A folder that is not ours alone is not used: a link planted at its name, or one left open
  // that we then close.
  auto planted = in_home("cy");
  const fs::path place = planted->rendezvous("com.taloma.desktop").parent_path();
  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // Asking for the rendezvous did not create the folder, so its name is still free for the link.
  fs::create_directory_symlink(elsewhere, place);
  ASSERT_TRUE(planted->listen("com.taloma.desktop", {})) << "passed over, not fatal";
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was made through the link";
  EXPECT_FALSE(in_home("cy")->hand_over("com.taloma.desktop", {"taloma"}, "/"));
  planted->stop();

  auto loose = in_home("dee");
  const fs::path open_dir = loose->rendezvous("com.taloma.desktop").parent_path();
  fs::create_directories(open_dir);
  fs::permissions(open_dir, fs::perms::all);
  ASSERT_TRUE(loose->listen("com.taloma.desktop", {}));
  // Unlike the link, this is a real folder of the same account, so listen narrows it from 0777 to
  // 0700 and uses it.
  EXPECT_EQ(fs::status(open_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_socket(loose->rendezvous("com.taloma.desktop")));
  loose->stop();
}

TEST(UnixSingleInstance, OverlongNameFails) {
  test::TempHome home;
  auto running = make_unix_single_instance(make_linux_user_folders());
  // A Unix socket address holds a path of only about a hundred bytes (108 on Linux, 104 on macOS),
  // so a name of 200 cannot fit and listen has to report failure.
  EXPECT_FALSE(running->listen(std::string(200, 'x'), {}));
}

}  // namespace
}  // namespace taloma::platform
