#pragma once

// One temporary home for a test: HOME, the XDG folders and TMPDIR point into a fresh folder
// while it lives, and the variables are restored and the folder removed when it goes.
//
//   root()                  HOME
//   root()/config           XDG_CONFIG_HOME
//   root()/run              XDG_RUNTIME_DIR (0700)
//   root()/cache            XDG_CACHE_HOME
//   root()/data             XDG_DATA_HOME
//   root()/tmp              TMPDIR
//   data_dir()              the application's data folder (created on first use by the code)

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace taloma::test {

class TempHome {
 public:
  // A fresh "<prefix>-XXXXXX" in `parent` (the system's temporary folder when empty).
  explicit TempHome(const char* prefix = "taloma-home", const std::filesystem::path& parent = {}) {
    const std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path() : parent;
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    const std::pair<const char*, std::filesystem::path> vars[] = {
        {"HOME", root_},
        {"XDG_CONFIG_HOME", config_dir()},
        {"XDG_RUNTIME_DIR", runtime_dir()},
        {"XDG_CACHE_HOME", cache_dir()},
        {"XDG_DATA_HOME", data_home()},
        {"TMPDIR", tmp_dir()},
    };
    for (const auto& [name, dir] : vars) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      std::filesystem::create_directories(dir);
      ::setenv(name, dir.c_str(), 1);
    }
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
  }
  ~TempHome() {
    for (auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    // A test may have taken the owner's rights away to provoke a failure.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_dir() const { return root_ / "config"; }
  std::filesystem::path runtime_dir() const { return root_ / "run"; }
  std::filesystem::path cache_dir() const { return root_ / "cache"; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path tmp_dir() const { return root_ / "tmp"; }
  std::filesystem::path data_dir() const {
    return root_ / "Library" / "Application Support" / "com.taloma.desktop";
  }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace taloma::test
