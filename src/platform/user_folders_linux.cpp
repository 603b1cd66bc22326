/*
 * Derives the runtime and configuration folders from environment variables, keeping no state
 * between calls.
 */
#include <cstdlib>

#include "platform/user_folders.hpp"

namespace taloma::platform {
namespace {

namespace fs = std::filesystem;

// Unset and empty variables look the same to the callers, so either one moves on to the next
// choice.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

class LinuxUserFolders final : public UserFolders {
 public:
  fs::path runtime_dir() const override {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      auto v = env_or_empty(name);
      if (!v.empty()) return fs::path(v);
    }
    return fs::path("/tmp");
  }
  fs::path config_dir() const override {
    auto xdg = env_or_empty("XDG_CONFIG_HOME");
    // A relative value is passed over, as its meaning would change with the working directory.
    if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
    return fs::path(env_or_empty("HOME")) / ".config";
  }
};

}  // namespace

std::shared_ptr<UserFolders> make_linux_user_folders() { return std::make_shared<LinuxUserFolders>(); }

}  // namespace taloma::platform
