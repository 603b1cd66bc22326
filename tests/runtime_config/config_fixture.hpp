/*
 * Supplies a document that passes parsing, the paths under which three mirrors serve it, and a
 * home whose lifetime bounds the process-wide environment. A test builds a TempHome, makes one
 * server URL per mirror_path and hands the three to set_mirrors. Until then the mirror URLs point
 * at the local machine, so a fetch does not leave it.
 */
#pragma once

// Shared by the runtime_config, api and commands tests: a valid configuration document, a
// temporary home, and loopback mirrors handed in through the Environment.

#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/environment.hpp"
#include "support/loopback.hpp"
#include "support/temp_home.hpp"
#include "support/test_pki.hpp"

namespace taloma::rc_test {

inline constexpr const char* kMirrorTail = "DeskTop-SingBox/app-config/20260831-app-config.json";

// Mirror i (0..2): the first right under the host, the others behind a bucket segment.
inline std::string mirror_path(int i) {
  // Index 0 gives "/DeskTop-SingBox/..." and index 2 gives "/bucket-2/DeskTop-SingBox/...", so the
  // path alone tells which mirror was asked.
  return i == 0 ? std::string("/") + kMirrorTail : "/bucket-" + std::to_string(i) + "/" + kMirrorTail;
}

// Tests copy this and change one member. `extraMember` is not part of the parsed record, which
// shows whether a raw document or a record was kept.
inline nlohmann::json sample_document() {
  return nlohmann::json::parse(R"({
    "homePageUrl": "https://home.example.invalid/",
    "apiBaseUrl": "https://api.example.invalid/",
    "apiPath": "/client/api",
    "apiUserAgent": "TalomaTest/1.0",
    "logUpUrl": "https://home.example.invalid/signup",
    "resetPasswordUrl": "https://home.example.invalid/reset",
    "affiliatesUrlPrefix": "https://home.example.invalid/aff?id=",
    "singboxBinaries": {"darwin-x64": {"url": "https://dl.example.invalid/sing-box", "sha256": "abc123", "sizeBytes": 1234}},
    "singboxTemplates": {"cn": {"url": "https://dl.example.invalid/cn.json", "sha256": "def456"}},
    "tagPictureDownloadPrefix": "https://img.example.invalid/tags/",
    "avatarDownloadPrefix": "https://avatar.example.invalid/avatar",
    "latencyTestUrl": "https://probe.example.invalid/generate_204",
    "checkerJsonPrefix": "https://checker.example.invalid/json/",
    "checkerIpLookupUrlPrefix": "https://checker.example.invalid/ip/",
    "checkerIpv6LookupUrl": "https://checker.example.invalid/ipv6",
    "publicIpLookupUrl": "https://checker.example.invalid/me",
    "discordApplicationId": "987654321",
    "extraMember": {"kept": [1, 2.5]}
  })");
}

// A fresh temporary home (test::TempHome: HOME, root()/cache for XDG_CACHE_HOME, ...) while it
// lives; the Environment trusts the test CA.
class TempHome : public test::TempHome {
 public:
  TempHome() : test::TempHome("taloma-rc") {
    set_mirrors({"https://127.0.0.1:1/none", "https://127.0.0.1:1/none", "https://127.0.0.1:1/none"});
  }
  // Runs before the base destructor, so the environment is dropped while the base part of the home
  // still exists.
  ~TempHome() { core::set_environment(nullptr); }

  void set_mirrors(std::array<std::string, 3> urls) {
    // Each call builds a whole new Environment from the production values and swaps it in, so
    // settings from an earlier call do not carry over.
    auto env = std::make_shared<core::Environment>(core::production_environment());
    env->mirror_urls = std::move(urls);
    // Without this CA the certificates of the HTTPS loopback server would fail verification.
    env->ca_bundle_path = test::test_pki().ca_pem_path;
    core::set_environment(std::move(env));
  }

  std::filesystem::path cache_file() const { return data_dir() / "remote-app-config-cache.json"; }
  std::filesystem::path avatar_dir() const { return root() / "cache" / "com.taloma.desktop" / "avatars"; }

  // A file that cannot be opened reads as an empty string, just like an empty one. Binary mode
  // keeps the bytes exact for comparisons.
  static std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace taloma::rc_test
