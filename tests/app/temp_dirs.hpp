#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace taloma::testing {

// A fresh temporary home (test::TempHome) for the test's duration; dir(var) is the folder the
// variable points at.
class TempDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("taloma-app");
    root_ = temp_->root();
  }
  void TearDown() override { temp_.reset(); }

  std::filesystem::path dir(std::string_view var) const {
    if (var == "XDG_RUNTIME_DIR") return temp_->runtime_dir();
    if (var == "XDG_CONFIG_HOME") return temp_->config_dir();
    if (var == "XDG_DATA_HOME") return temp_->data_home();
    if (var == "XDG_CACHE_HOME") return temp_->cache_dir();
    if (var == "TMPDIR") return temp_->tmp_dir();
    return temp_->root();  // HOME
  }

  std::filesystem::path root_;

 private:
  std::optional<test::TempHome> temp_;
};

}  // namespace taloma::testing
