/*
 * Derives the runtime and configuration folders from TMPDIR and HOME, keeping no state between
 * calls.
 */
#include <cstdlib>

#include "platform/user_folders.hpp"

namespace taloma::platform {
namespace {

namespace fs = std::filesystem;

class MacosUserFolders final : public UserFolders {
 public:
  fs::path runtime_dir() const override {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; the null test must come first, before the first character
    // is read.
    return (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
  }
  fs::path config_dir() const override {
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / "Library" / "Application Support";
  }
};

}  // namespace

std::shared_ptr<UserFolders> make_macos_user_folders() { return std::make_shared<MacosUserFolders>(); }

}  // namespace taloma::platform
