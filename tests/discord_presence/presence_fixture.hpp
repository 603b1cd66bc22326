#pragma once

// Shared by the Discord IPC and presence tests: a short temporary socket folder and an
// environment handed in as a map.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "discord_presence/discord_ipc/discord_ipc.hpp"

namespace taloma::discord_test {

// Under /tmp so that socket paths stay far below the sun_path limit.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/tdisc-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

using EnvMap = std::map<std::string, std::string>;

inline discord_ipc::EnvLookup env_of(EnvMap vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

inline discord_ipc::IpcSettings ipc_settings(const std::filesystem::path& dir,
                                             std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  discord_ipc::IpcSettings s;
  s.env = env_of({{"XDG_RUNTIME_DIR", dir.string()}});
  s.io_timeout = timeout;
  return s;
}

}  // namespace taloma::discord_test
