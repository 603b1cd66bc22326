#pragma once

// The Environment of the end-to-end runs: the fakes' mirror in all three slots, their CA trusted,
// links handed to the given opener program, and every system folder and outside program of the
// product pointed into the caller's temporary HOME or at /bin/false.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/environment.hpp"

namespace taloma::e2e {

inline core::Environment loopback_environment(const std::string& mirror, const std::string& ca,
                                              const std::string& opener) {
  core::Environment env = core::production_environment();
  env.mirror_urls = {mirror, mirror, mirror};
  env.ca_bundle_path = ca;
  env.open_program = opener;
  const char* home = std::getenv("HOME");
  const std::filesystem::path root = std::filesystem::path(home ? home : ".") / "system-root";
  env.privileged_helper_root = (root / "usr" / "local" / "libexec").string();
  env.sudoers_dir = (root / "etc" / "sudoers.d").string();
  env.resource_dir = (root / "resources").string();
  // No outside program of the product runs for real here.
  for (std::string* program : {&env.osascript, &env.pkexec, &env.networksetup, &env.sudo, &env.install, &env.visudo,
                               &env.ifconfig}) {
    *program = "/bin/false";
  }
  return env;
}

}  // namespace taloma::e2e
