#pragma once

// Shared by the engine and template download tests and the start-up task tests: a temporary home,
// the shared state whose links record "singboxDownload:onStatus", a fake download host, and a
// stand-in engine whose bytes that host serves.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "runtime_config/config_fixture.hpp"
#include "runtime_config/runtime_config.hpp"
#include "shell/harness.hpp"
#include "singbox/download.hpp"
#include "singbox/engine_files.hpp"
#include "singbox/template_download.hpp"
#include "state/bridge_state.hpp"
#include "support/fake_app_links.hpp"
#include "support/fake_download.hpp"
#include "support/fake_sing_box.hpp"

namespace taloma::singbox::testing {

using nlohmann::json;
namespace fs = std::filesystem;

// One "singboxDownload:onStatus" payload without its time stamp.
struct StatusEvent {
  bool downloading;
  std::uint64_t downloaded;
  std::uint64_t total;
  bool operator==(const StatusEvent&) const = default;
};
inline void PrintTo(const StatusEvent& e, std::ostream* os) {
  *os << "{" << (e.downloading ? "true" : "false") << ", " << e.downloaded << ", " << e.total << "}";
}

inline std::string sha256_of(const std::string& bytes) { return core::sha256_hex(core::as_bytes(bytes)); }

inline std::string read_file(const fs::path& p) { return rc_test::TempHome::read_bytes(p); }

inline void write_file(const fs::path& p, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(p, mode, fs::perm_options::replace);
}

inline std::string template_body(const std::string& key, int version = 1) {
  return json{{"region", key}, {"version", version}, {"outbounds", json::array()}}.dump();
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<state::BridgeState>(http::Client{}, links, std::move(provisions));
    // The stand-in engine's own bytes, so an installed file really runs.
    engine_source = home.root() / "engine-src" / "sing-box";
    fs::create_directories(engine_source.parent_path());
    fs::copy_file(test::fake_sing_box_path(), engine_source);
    engine_bytes = read_file(engine_source);
  }
  // A chunk size that sends the engine in about `count` pieces.
  std::size_t pieces(std::size_t count) const { return engine_bytes.size() / count + 1; }

  fs::path binary_path() const { return *singbox_binary_path(*singbox_platform_key()); }
  fs::path temp_binary_path() const { return binary_path().string() + ".download"; }
  fs::path template_dir_path() const { return *template_dir(); }
  fs::path template_file(std::string_view key, std::string_view extension = "json") const {
    return template_dir_path() / (std::string(key) + "." + std::string(extension));
  }

  // Serves the engine at "/sing-box" and returns its entry.
  runtime_config::SingboxBinaryEntry serve_engine(std::vector<test::FakeDownloadServer::Answer> answers = {}) {
    if (answers.empty()) answers.push_back(test::FakeDownloadServer::bytes_answer(engine_bytes));
    server.serve("/sing-box", std::move(answers));
    return engine_entry();
  }
  runtime_config::SingboxBinaryEntry engine_entry() const {
    return {server.url("/sing-box"), sha256_of(engine_bytes), engine_bytes.size()};
  }
  // Serves the four templates (version `version`) and returns their entries.
  std::map<std::string, runtime_config::SingboxTemplateEntry> serve_templates(int version = 2) {
    std::map<std::string, runtime_config::SingboxTemplateEntry> out;
    for (const auto region : kTemplateRegions) {
      const std::string key(selection::usage_region_text(region));
      const std::string body = template_body(key, version);
      server.serve("/templates/" + key + ".json", test::FakeDownloadServer::bytes_answer(body));
      out[key] = {server.url("/templates/" + key + ".json"), sha256_of(body)};
    }
    return out;
  }
  // The configuration of this run with these entries.
  void install_config(std::map<std::string, runtime_config::SingboxBinaryEntry> binaries,
                      std::map<std::string, runtime_config::SingboxTemplateEntry> templates) {
    auto config = *runtime_config::parse_remote_app_config(rc_test::sample_document());
    config.singboxBinaries = std::move(binaries);
    config.singboxTemplates = std::move(templates);
    ASSERT_TRUE(runtime_config::store_runtime_app_config(*state, std::move(config)));
  }
  void install_engine_config(runtime_config::SingboxBinaryEntry entry) {
    install_config({{*singbox_platform_key(), std::move(entry)}}, serve_templates());
  }

  // The status events emitted so far, oldest first.
  std::vector<StatusEvent> status_events() {
    std::vector<StatusEvent> out;
    for (const json& p : links->payloads_of("singboxDownload:onStatus")) {
      EXPECT_TRUE(p.at("ts").is_number_unsigned()) << p.dump();
      EXPECT_EQ(p.size(), 4u) << p.dump();
      out.push_back({p.at("isDownloading").get<bool>(), p.at("downloadedBytes").get<std::uint64_t>(),
                     p.at("totalBytes").get<std::uint64_t>()});
    }
    return out;
  }
  StatusEvent current_status() {
    auto g = state->singboxDownload.lock();
    return {g.guard->downloading, g.guard->downloaded_bytes, g.guard->total_bytes};
  }

  // What the installed file prints for "version"; empty when it does not run.
  static std::string run_version(const fs::path& exe) {
    std::string out;
    FILE* p = ::popen(("'" + exe.string() + "' version 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
  }
  static fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

  rc_test::TempHome home;
  test::FakeDownloadServer server;
  std::shared_ptr<test::FakeAppLinks> links = std::make_shared<test::FakeAppLinks>();
  state::Provisions provisions;  // what a subclass hands the state before SetUp builds it
  std::shared_ptr<state::BridgeState> state;
  fs::path engine_source;
  std::string engine_bytes;
};

}  // namespace taloma::singbox::testing
