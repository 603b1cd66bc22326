/*
 * Checks where the configuration and runtime folders of a user are found, on Linux, on macOS and
 * in a test fake. One set of contract tests runs against all three backends, and each backend
 * brings the functions that compute its expected folders from a temporary home. Separate tests
 * then change environment variables to walk through the fallbacks that belong to one platform.
 */
#include "platform/user_folders.hpp"

#include <stdlib.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_user_folders.hpp"
#include "support/temp_home.hpp"

namespace taloma::platform {
namespace {

namespace fs = std::filesystem;

struct Backend {
  std::string name;
  // The Linux and macOS entries ignore the home passed in and find it through the environment; the
  // fake is built around that path.
  std::function<std::shared_ptr<UserFolders>(const fs::path& home)> make;
  // Where the folders lie in a temporary home.
  std::function<fs::path(const test::TempHome&)> config;
  std::function<fs::path(const test::TempHome&)> runtime;
  bool from_environment = true;  // the fake keeps the folders it was made with
};
// GoogleTest finds this by argument-dependent lookup and shows the backend's name in messages in
// place of the raw bytes of the struct.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class UserFoldersContract : public ::testing::TestWithParam<Backend> {};

TEST_P(UserFoldersContract, FoldersLieInTheHomeAndTheAppFolderBelowTheConfiguration) {
  test::TempHome home;
  auto folders = GetParam().make(home.root());
  EXPECT_EQ(folders->config_dir(), GetParam().config(home));
  EXPECT_EQ(folders->runtime_dir(), GetParam().runtime(home));
  EXPECT_TRUE(folders->config_dir().is_absolute());
  EXPECT_TRUE(folders->runtime_dir().is_absolute());
  EXPECT_EQ(folders->app_config_dir("com.taloma.desktop"), folders->config_dir() / "com.taloma.desktop");
}

// The variables are read at each call, so a folder set after the backend was made counts.
TEST_P(UserFoldersContract, FollowsAHomeMadeAfterIt) {
  std::shared_ptr<UserFolders> folders;
  {
    // The first home is gone by the end of this block while the backend lives on. Asking for a
    // folder inside it gives a backend that caches its answer the chance to do so, which the later
    // comparisons would expose.
    test::TempHome first;
    folders = GetParam().make(first.root());
    (void)folders->config_dir();
  }
  // The fake still holds the first home's path, so the comparison with a second home does not
  // apply to it.
  if (!GetParam().from_environment) return;
  test::TempHome home;
  EXPECT_EQ(folders->config_dir(), GetParam().config(home));
  EXPECT_EQ(folders->runtime_dir(), GetParam().runtime(home));
}

INSTANTIATE_TEST_SUITE_P(
    Backends, UserFoldersContract,
    ::testing::Values(
        Backend{"linux", [](const fs::path&) { return make_linux_user_folders(); },
                [](const test::TempHome& h) { return h.config_dir(); },
                [](const test::TempHome& h) { return h.runtime_dir(); }},
        Backend{"macos", [](const fs::path&) { return make_macos_user_folders(); },
                [](const test::TempHome& h) { return h.root() / "Library" / "Application Support"; },
                [](const test::TempHome& h) { return h.tmp_dir(); }},
        Backend{"fake", [](const fs::path& root) { return std::make_shared<test::FakeUserFolders>(root); },
                [](const test::TempHome& h) { return h.config_dir(); },
                [](const test::TempHome& h) { return h.runtime_dir(); }, false}),
    [](const auto& info) { return info.param.name; });

TEST(LinuxUserFolders, XdgVariablesAndFallbacks) {
  test::TempHome home;
  auto folders = make_linux_user_folders();
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  // With XDG_RUNTIME_DIR unset the next choice is TMPDIR, and once that is gone too, /tmp. The
  // same backend object is used throughout, so each change must be seen at the next call.
  EXPECT_EQ(folders->runtime_dir(), fs::path("/var/tmp/x"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(folders->runtime_dir(), fs::path("/tmp"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // only an absolute one counts
  // The relative value is treated as if the variable were unset, so this result equals the one
  // after unsetenv below.
  EXPECT_EQ(folders->config_dir(), home.root() / ".config");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(folders->config_dir(), home.root() / ".config");
}

TEST(MacosUserFolders, TmpdirElseTmp) {
  test::TempHome home;
  auto folders = make_macos_user_folders();
  ::unsetenv("TMPDIR");
  EXPECT_EQ(folders->runtime_dir(), fs::path("/tmp"));
  // Removing TMPDIR affects the runtime folder alone; the configuration folder still comes from
  // the home.
  EXPECT_EQ(folders->config_dir(), home.root() / "Library" / "Application Support");
}

}  // namespace
}  // namespace taloma::platform
