#pragma once

// The privileged helper's world in a temporary root: fake sudo/install/visudo, the shipped helper,
// a user's engine (a small stand-in script) and its running configuration in a temporary HOME, and
// a BridgeState whose configuration vouches for that engine's digest.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "platform/privileged_helper.hpp"
#include "runtime_config/runtime_config.hpp"
#include "state/bridge_state.hpp"
#include "support/fake_admin_shell.hpp"
#include "support/fake_programs.hpp"

namespace taloma::platform::testing {

namespace fs = std::filesystem;

class PrivilegedTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto created = state::BridgeState::create();
    ASSERT_TRUE(created);
    state = *created;
    auto files = privileged_engine_files();
    ASSERT_TRUE(files);
    engine = *files;
    write_engine(stand_in_engine(fakes.root() / "engine-runs"));
    write_file(engine.config, R"({"log": {}})");
    vouch_for_engine();
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, mode);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  // A stand-in engine: on "run -c <config>" it appends its pid and arguments to `runs`, then waits
  // for SIGTERM.
  static std::string stand_in_engine(const fs::path& runs) {
    return "#!/bin/bash\necho \"$$ $*\" >> '" + runs.string() +
           "'\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n";
  }
  void write_engine(const std::string& text) { write_file(engine.binary, text, fs::perms(0755)); }

  // The configuration of this run names the current engine's digest.
  void vouch_for_engine() { set_engine_digest(core::sha256_hex(core::as_bytes(read(engine.binary)))); }
  void set_engine_digest(const std::string& sha256) {
    runtime_config::RemoteAppConfig config;
    config.singboxBinaries[engine_key()] = {"https://dl.example.invalid/sing-box", sha256, 1};
    ASSERT_TRUE(runtime_config::store_runtime_app_config(*state, config));
  }
  static std::string engine_key() {
    const auto path = privileged_engine_files()->binary;
    return path.parent_path().filename().string();
  }

  // Leftover bootstrap folders in TMPDIR.
  std::vector<fs::path> bootstrap_dirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fakes.tmp())) {
      if (e.path().filename().string().starts_with("taloma-vpn-")) out.push_back(e.path());
    }
    return out;
  }

  std::vector<std::string> helper_args(const std::string& mode) const {
    std::vector<std::string> args{"sudo", "-n", "/bin/bash", installed_helper_path().string(), "-m", mode};
    if (mode == "start") args.insert(args.end(), {"-b", engine.binary.string(), "-c", engine.config.string()});
    return args;
  }
  std::vector<std::string> sudo_check() const {
    return {"sudo", "-n", "-l", "/bin/bash", installed_helper_path().string(), "-m", "status"};
  }

  test::FakePrograms fakes;
  test::FakeAdminShell admin;
  std::shared_ptr<state::BridgeState> state;
  EngineFiles engine;
};

}  // namespace taloma::platform::testing
