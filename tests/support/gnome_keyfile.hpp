#pragma once

// GNOME's settings in a keyfile of a temporary configuration folder, so that the real gsettings
// (and fake-sing-box, which sets the proxy only with this backend) never reach a desktop's.
// Sets GSETTINGS_BACKEND=keyfile and XDG_CONFIG_HOME while it lives.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/command.hpp"

namespace taloma::test {

inline constexpr const char* kGsettings = "/usr/bin/gsettings";

class GnomeKeyfile {
 public:
  explicit GnomeKeyfile(const std::filesystem::path& config_home) {
    for (const char* name : {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME"}) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::filesystem::create_directories(config_home);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  }
  ~GnomeKeyfile() {
    for (auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  GnomeKeyfile(const GnomeKeyfile&) = delete;
  GnomeKeyfile& operator=(const GnomeKeyfile&) = delete;

  // The value as gsettings prints it ("'none'", "false", "['localhost', '::1']"), trimmed.
  static std::string get(const std::string& schema, const std::string& key) {
    auto out = core::run_command_with_timeout(core::Command(kGsettings, {"get", schema, key}), 10);
    EXPECT_TRUE(out && core::exited_with(*out, 0)) << "gsettings get " << schema << " " << key;
    if (!out) return {};
    std::string text = out->stdout_bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  static void set(const std::string& schema, const std::string& key, const std::string& value) {
    auto out = core::run_command_with_timeout(core::Command(kGsettings, {"set", schema, key, value}), 10);
    EXPECT_TRUE(out && core::exited_with(*out, 0)) << "gsettings set " << schema << " " << key;
  }
  static std::string mode() { return get("org.gnome.system.proxy", "mode"); }
  // What an engine with the system proxy on leaves behind when it cannot clean up.
  static void set_manual(int port) {
    set("org.gnome.system.proxy.http", "enabled", "true");
    set("org.gnome.system.proxy.http", "host", "'127.0.0.1'");
    set("org.gnome.system.proxy.http", "port", std::to_string(port));
    set("org.gnome.system.proxy", "mode", "'manual'");
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace taloma::test
