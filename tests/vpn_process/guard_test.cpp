/*
 * Exercises the guard files that record an active runtime on disk: their exact bytes, rewriting,
 * clearing and the errors when the file system refuses. write and clear work on fixed names in the
 * runtime folder, which the first write creates. Failures are forced by putting a folder where a
 * file belongs or the reverse, because that stops even a root user, whom permission bits would
 * not.
 */
#include "vpn_process/guard.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "crypto/app_data.hpp"
#include "shell/harness.hpp"

namespace taloma::vpn_process {
namespace {

namespace fs = std::filesystem;

class GuardFiles : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path path_of(std::string_view relative) { return *crypto::app_data_path(relative); }
  std::vector<std::string> runtime_folder() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_of("runtime"))) names.push_back(e.path().filename().string());
    return names;
  }

  // Built anew for each test, which is why the first one can expect that no runtime folder exists.
  shell::testing::TempHome home_;
  // The quotes in the profile id and the backslash in the config path make the byte checks cover
  // JSON escaping; the blank in the binary path has to come through unchanged.
  ActiveRuntime runtime{"profile-\"1\"", "/opt/sing box/sing-box", "/data/c\\onfig.json", 1700000000123,
                        RuntimeKind::LocalSystemProxy};
};

TEST_F(GuardFiles, HoldTheExactCompactBytesInAFolderTheyCreate) {
  ASSERT_FALSE(fs::exists(path_of("runtime")));
  ASSERT_TRUE(write_system_proxy_guard(runtime, 4242));
  EXPECT_EQ(read(path_of(kSystemProxyGuardFile)),
            R"({"binaryPath":"/opt/sing box/sing-box","configPath":"/data/c\\onfig.json","listen":"127.0.0.1",)"
            R"("mode":"system-proxy","pid":4242,"port":2080,"profileId":"profile-\"1\"",)"
            R"("runtimeKind":"local-system-proxy","startedAt":1700000000123})");

  ActiveRuntime tun = runtime;
  tun.kind = RuntimeKind::PrivilegedTun;
  ASSERT_TRUE(write_tun_runtime_guard(tun));
  // Same runtime, other kind: both mode and runtimeKind change, and pid, listen and port are
  // absent.
  EXPECT_EQ(read(path_of(kTunRuntimeGuardFile)),
            R"({"binaryPath":"/opt/sing box/sing-box","configPath":"/data/c\\onfig.json","mode":"privileged-tun",)"
            R"("profileId":"profile-\"1\"","runtimeKind":"privileged-tun","startedAt":1700000000123})");
  const std::vector<std::string> both = {"system-proxy-guard.json", "tun-runtime-guard.json"};
  auto names = runtime_folder();
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, both);  // no temporary file stays behind
}

TEST_F(GuardFiles, ARewriteLeavesOnlyTheSecondContent) {
  ASSERT_TRUE(write_system_proxy_guard(runtime, 1));
  ASSERT_TRUE(write_system_proxy_guard(runtime, 2));
  // The comma after the 2 makes this match the whole number; without it a pid such as 20 would
  // pass as well.
  EXPECT_NE(read(path_of(kSystemProxyGuardFile)).find("\"pid\":2,"), std::string::npos);
  EXPECT_EQ(runtime_folder(), std::vector<std::string>{"system-proxy-guard.json"});
}

TEST_F(GuardFiles, AFailedWriteLeavesNeitherAPartNorATemporaryFile) {
  // A folder in the file's place refuses the final rename.
  fs::create_directories(path_of(kSystemProxyGuardFile) / "inside");
  auto written = write_system_proxy_guard(runtime, 7);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "SYSTEM_PROXY_GUARD_WRITE_FAILED");
  EXPECT_EQ(written.error().message, "Failed to write system proxy guard");
  EXPECT_EQ((*written.error().details)["path"], path_of(kSystemProxyGuardFile).string());
  // The reason is the system's own wording, so the test asks only that there is one.
  EXPECT_FALSE((*written.error().details)["reason"].get<std::string>().empty());
  // The one name left is the folder made above: the temporary file written before the rename has
  // been removed again.
  EXPECT_EQ(runtime_folder(), std::vector<std::string>{"system-proxy-guard.json"});

  // A file in the folder's place: nothing can be created.
  fs::remove_all(path_of("runtime"));
  // The unnamed stream is closed at the end of this statement, so the file is in place before the
  // next call.
  std::ofstream(path_of("runtime")) << "x";
  auto tun = write_tun_runtime_guard(runtime);
  ASSERT_FALSE(tun);
  EXPECT_EQ(tun.error().code, "TUN_RUNTIME_GUARD_WRITE_FAILED");
  EXPECT_EQ(tun.error().message, "Failed to write TUN runtime guard");
}

TEST_F(GuardFiles, APathWithoutAParentIsRefusedBeforeAnythingIsWritten) {
  // A bare file name has an empty parent path, which leaves no folder to create. The label given
  // as the last argument opens the message.
  auto written = write_guard_file("guard.json", nlohmann::json::object(), "X_FAILED", "some guard");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "some guard path has no parent directory");
  EXPECT_EQ(*written.error().details, (nlohmann::json{{"path", "guard.json"}}));
}

TEST_F(GuardFiles, ClearingAMissingFileSucceedsAndANonEmptyFolderFails) {
  // Nothing has been written yet: a missing file counts as cleared, so callers need not look
  // first.
  EXPECT_TRUE(clear_tun_runtime_guard());
  EXPECT_TRUE(clear_system_proxy_guard());
  ASSERT_TRUE(write_tun_runtime_guard(runtime));
  ASSERT_TRUE(clear_tun_runtime_guard());
  EXPECT_FALSE(fs::exists(path_of(kTunRuntimeGuardFile)));

  // The inner folders matter, since std::filesystem::remove deletes an empty folder just as it
  // does a file. With content inside, the removal fails for a reason other than a missing file.
  fs::create_directories(path_of(kTunRuntimeGuardFile) / "inside");
  fs::create_directories(path_of(kSystemProxyGuardFile) / "inside");
  auto tun = clear_tun_runtime_guard();
  ASSERT_FALSE(tun);
  EXPECT_EQ(tun.error().code, "TUN_RUNTIME_GUARD_CLEAR_FAILED");
  EXPECT_EQ(tun.error().message, "Failed to clear TUN runtime guard");
  EXPECT_FALSE((*tun.error().details)["reason"].get<std::string>().empty());
  auto proxy = clear_system_proxy_guard();
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().code, "SYSTEM_PROXY_GUARD_CLEAR_FAILED");
  EXPECT_EQ(proxy.error().message, "Failed to clear system proxy guard");
}

}  // namespace
}  // namespace taloma::vpn_process
