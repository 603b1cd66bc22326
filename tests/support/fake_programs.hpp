/*
 * Gives a test a throwaway folder tree and points the process at it for as long as the object
 * lives. The constructor makes the tree, copies the scripts in, saves the current environment and
 * two variables, then installs its own environment through apply(). Tests steer the fakes with
 * knob files and read back what ran from a log in the same bin folder. A change to
 * env->sudoers_dir reaches its knob file only through apply(). The destructor puts the saved state
 * back, so objects that overlap must end in reverse order of their creation.
 */
#pragma once

// A temporary root holding the fake outside programs of fake_programs/ (sudo, pkexec,
// osascript, visudo, install), the shipped helper and checker, the privileged helper's folders,
// a var/run and a temporary home, with a core::Environment pointing there while it lives.
// Header-only: it finds the fakes through the test's TALOMA_SOURCE_DIR and the checker through
// TALOMA_ENGINE_CHECK.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/environment.hpp"
#include "support/temp_home.hpp"

namespace taloma::test {

class FakePrograms {
 public:
  using Call = std::vector<std::string>;  // the program's name, then its arguments

  FakePrograms() {
    // mkdtemp replaces the six X's in place and creates the folder, so it needs the string's own
    // buffer; root_ takes the finished name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "taloma-fakes-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    namespace fs = std::filesystem;
    const fs::path source = fs::path(TALOMA_SOURCE_DIR) / "tests" / "support" / "fake_programs";
    fs::create_directories(bin() / "knobs");
    // copy_file without an error code throws when a source is absent, and it carries the
    // permission bits over, so executable scripts stay executable.
    for (const char* name : {"fake_lib.sh", "sudo", "pkexec", "osascript", "visudo", "install"}) {
      fs::copy_file(source / name, bin() / name);
    }
    home_.emplace("home", root_);
    fs::create_directories(resource_dir() / "macos" / "scripts");
    fs::copy_file(shipped_helper_source(), shipped_helper());
#if defined(TALOMA_ENGINE_CHECK)
    fs::copy_file(TALOMA_ENGINE_CHECK, shipped_checker());
#endif
    // Where the helper keeps its pid file, as the system's /var/run would.
    fs::create_directories(root_ / "var" / "run");

    // An unset variable is kept as nullopt, apart from one set to an empty string, so the
    // destructor knows whether to set or unset it.
    for (const char* name : {"SUDO_USER", "USER"}) {
      const char* v = std::getenv(name);
      saved_vars_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }

    // Two separate copies: this one stays untouched for the destructor, while env is the one tests
    // may edit.
    saved_env_ = std::make_shared<core::Environment>(core::environment());
    env = std::make_shared<core::Environment>(core::environment());
    env->sudo = (bin() / "sudo").string();
    env->pkexec = (bin() / "pkexec").string();
    env->osascript = (bin() / "osascript").string();
    env->visudo = (bin() / "visudo").string();
    env->install = (bin() / "install").string();
    env->bash = "/bin/bash";
    env->grep = "/bin/grep";
    env->rm = "/bin/rm";
    env->resource_dir = resource_dir().string();
    env->privileged_helper_root = (root_ / "usr" / "local" / "libexec").string();
    env->sudoers_dir = (root_ / "etc" / "sudoers.d").string();
    apply();
  }
  ~FakePrograms() {
    core::set_environment(saved_env_);
    for (auto& [name, v] : saved_vars_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    // The home lies inside root_, so it is taken down before the tree around it is removed.
    home_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // Makes changes to `env` current.
  void apply() {
    core::set_environment(env);
    set_knob("sudoers_dir", env->sudoers_dir);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  std::filesystem::path home() const { return home_->root(); }
  std::filesystem::path tmp() const { return home_->tmp_dir(); }
  std::filesystem::path resource_dir() const { return root_ / "resources"; }
  std::filesystem::path shipped_helper() const { return resource_dir() / "macos" / "scripts" / "mac_service.sh"; }
  std::filesystem::path shipped_checker() const { return resource_dir() / "macos" / "scripts" / "engine-config-check"; }
  static std::filesystem::path shipped_helper_source() {
    return std::filesystem::path(TALOMA_SOURCE_DIR) / "resources" / "macos" / "scripts" / "mac_service.sh";
  }

  // The file is truncated first, so a new value replaces the old one; with no value an empty file
  // is left, which still differs from no file at all.
  void set_knob(const std::string& name, const std::string& value = "") const {
    std::ofstream(bin() / "knobs" / name, std::ios::trunc) << value;
  }
  void clear_knob(const std::string& name) const {
    std::error_code ec;
    std::filesystem::remove(bin() / "knobs" / name, ec);
  }

  // Every run of a fake so far, in order.
  std::vector<Call> calls() const {
    // Each word is stored as its length, a colon and its bytes, and a newline ends the call. In
    // "4:sudo2:-n" the first colon is at 1, four bytes follow and at moves to 6, giving sudo, then
    // -n. Counting bytes lets an argument itself hold colons or newlines. A log that does not
    // exist gives no calls.
    std::vector<Call> out;
    std::ifstream in(bin() / "calls.log", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    std::size_t at = 0;
    while (at < log.size()) {
      Call call;
      while (at < log.size() && log[at] != '\n') {
        const std::size_t colon = log.find(':', at);
        if (colon == std::string::npos) throw std::runtime_error("bad fake call record");
        const std::size_t length = std::stoul(log.substr(at, colon - at));
        call.push_back(log.substr(colon + 1, length));
        at = colon + 1 + length;
      }
      ++at;
      out.push_back(std::move(call));
    }
    return out;
  }
  std::vector<Call> calls_of(std::string_view program) const {
    std::vector<Call> out;
    for (auto& call : calls()) {
      if (!call.empty() && call.front() == program) out.push_back(std::move(call));
    }
    return out;
  }
  void clear_calls() const {
    std::error_code ec;
    std::filesystem::remove(bin() / "calls.log", ec);
  }

  std::shared_ptr<core::Environment> env;

 private:
  std::filesystem::path root_;
  std::optional<TempHome> home_;  // HOME, TMPDIR and the XDG folders, inside root_
  std::shared_ptr<core::Environment> saved_env_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_vars_;
};

}  // namespace taloma::test
