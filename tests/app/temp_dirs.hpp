#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace taloma::testing {

// HOME and the XDG folders point into one fresh temporary folder for the test's duration.
class TempDirsTest : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                          "XDG_CACHE_HOME"};

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "taloma-app-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* var : kVars) {
      if (const char* old = std::getenv(var)) saved_[var] = old;
      auto dir = root_ / var;
      std::filesystem::create_directories(dir);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
      ::setenv(var, dir.c_str(), 1);
    }
  }
  void TearDown() override {
    for (const char* var : kVars) {
      auto it = saved_.find(var);
      if (it != saved_.end()) ::setenv(var, it->second.c_str(), 1);
      else ::unsetenv(var);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path dir(const char* var) const { return root_ / var; }

  std::filesystem::path root_;
  std::map<std::string, std::string> saved_;
};

}  // namespace taloma::testing
