/*
 * Gives a test its own temporary home directory, with helpers to read, write and count files in
 * it. SetUp creates the home and TearDown drops it, so the paths hold only between the two.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "support/temp_home.hpp"

namespace taloma::testing {

// A fresh temporary home (test::TempHome) for each test; home_ is its root.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace();
    home_ = temp_->root();
  }
  void TearDown() override { temp_.reset(); }

  // Dereferences temp_, so a derived SetUp must call this class's SetUp before using any path.
  std::filesystem::path data_dir() const { return temp_->data_dir(); }
  std::filesystem::path key_path() const { return data_dir() / ".store.key"; }

  static std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write_text(const std::filesystem::path& p, std::string_view text) {
    // An ofstream creates the file but not its folders.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // Files in `dir` whose name ends in ".tmp".
  static int count_tmp_files(const std::filesystem::path& dir) {
    int n = 0;
    std::error_code ec;
    // With ec passed, a missing folder gives an empty range and a count of 0 instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".tmp") ++n;
    }
    return n;
  }

  std::filesystem::path home_;

 private:
  std::optional<test::TempHome> temp_;
};

}  // namespace taloma::testing
