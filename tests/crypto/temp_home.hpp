#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/encoding.hpp"

namespace taloma::testing {

// Points HOME at a fresh temporary folder for one test and restores it afterwards.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "taloma-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(home_, ec);
  }

  std::filesystem::path data_dir() const {
    return home_ / "Library" / "Application Support" / "com.taloma.desktop";
  }
  std::filesystem::path key_path() const { return data_dir() / ".store.key"; }

  static std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write_text(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // Files in `dir` whose name ends in ".tmp".
  static int count_tmp_files(const std::filesystem::path& dir) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".tmp") ++n;
    }
    return n;
  }

  std::filesystem::path home_;
  std::optional<std::string> saved_home_;
};

}  // namespace taloma::testing
