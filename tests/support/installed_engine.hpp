#pragma once

// fake-sing-box installed as the engine of the HOME in use, and the four region templates that a
// start renders its configuration from, so that a real "vpn:start" runs the stand-in. Used by
// tests that run the application in this process and by those that start it as a program.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "singbox/download.hpp"
#include "singbox/engine_files.hpp"
#include "singbox/template_download.hpp"
#include "support/fake_sing_box.hpp"

namespace taloma::test {

// Links the stand-in where the application looks for its engine.
inline ::testing::AssertionResult install_fake_engine() {
  const auto key = singbox::singbox_platform_key();
  if (!key) return ::testing::AssertionFailure() << "no engine for this platform";
  const auto binary = singbox::singbox_binary_path(*key);
  if (!binary) return ::testing::AssertionFailure() << binary.error().message;
  std::error_code ec;
  std::filesystem::create_directories(binary->parent_path(), ec);
  std::filesystem::remove(*binary, ec);
  std::filesystem::create_symlink(fake_sing_box_path(), *binary, ec);
  if (ec) return ::testing::AssertionFailure() << "cannot link the stand-in: " << ec.message();
  return ::testing::AssertionSuccess();
}

// The selectors and outbounds the renderer expects, with these inbounds; `knobs` go to the
// stand-in ("x-fake-sing-box").
inline nlohmann::json region_template(nlohmann::json inbounds, nlohmann::json knobs = nlohmann::json::object()) {
  using nlohmann::json;
  return {
      {"log", {{"level", "info"}}},
      {"inbounds", std::move(inbounds)},
      {"outbounds",
       json::array({{{"type", "direct"}, {"tag", "direct"}},
                    {{"type", "block"}, {"tag", "block"}},
                    {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", json::array()}},
                    {{"type", "selector"}, {"tag", "selectorMain"}, {"outbounds", {"auto", "direct"}}},
                    {{"type", "selector"}, {"tag", "selectorOther"}, {"outbounds", {"selectorMain", "direct"}}},
                    {{"type", "selector"}, {"tag", "selectorAD"}, {"outbounds", {"direct", "block"}}},
                    {{"type", "selector"}, {"tag", "selectorPrivacy"}, {"outbounds", {"direct", "block"}}}})},
      {"route", {{"final", "selectorOther"}}},
      {"x-fake-sing-box", std::move(knobs)},
  };
}

// A mixed inbound on a loopback port, as a system-proxy start needs.
inline nlohmann::json mixed_inbound(int port) {
  return {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}

// Writes `doc` as the template of every region.
inline ::testing::AssertionResult write_region_templates(const nlohmann::json& doc) {
  for (auto region : singbox::kTemplateRegions) {
    const auto path = singbox::region_template_path(singbox::region_template_file_name(region));
    if (!path) return ::testing::AssertionFailure() << path.error().message;
    std::filesystem::create_directories(path->parent_path());
    std::ofstream out(*path);
    out << doc.dump(2);
    if (!out) return ::testing::AssertionFailure() << "cannot write " << path->string();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace taloma::test
