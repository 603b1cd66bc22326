#pragma once

#include <filesystem>

#include "platform/user_folders.hpp"

namespace taloma::test {

// Fixed folders below one root: root/run and root/config.
class FakeUserFolders : public platform::UserFolders {
 public:
  explicit FakeUserFolders(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path runtime_dir() const override { return root_ / "run"; }
  std::filesystem::path config_dir() const override { return root_ / "config"; }

 private:
  std::filesystem::path root_;
};

}  // namespace taloma::test
