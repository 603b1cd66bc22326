/*
 * Locates the per-user folder where the application keeps its data, and builds paths inside it.
 * The home folder is looked up anew on each call, and a failed lookup travels up as an error
 * value, not an exception.
 */
#include "crypto/app_data.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace taloma::crypto {

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, hence the 16384-byte fallback.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // A user without an entry gives return value 0 with a null result, so both are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return std::nullopt;
  if (result->pw_dir == nullptr || *result->pw_dir == '\0') return std::nullopt;
  // pw_dir points into `buf`, so the text is copied out before the buffer goes.
  return std::string(result->pw_dir);
}

core::Result<std::filesystem::path> resolve_app_data_dir() {
  auto home = home_dir();
  if (!home) {
    return core::app_error("APP_STORE_READ_FAILED", "Failed to resolve app data directory",
                           nlohmann::json{{"reason", "unknown path"}});
  }
  return std::filesystem::path(*home) / "Library" / "Application Support" / std::string(kBundleIdentifier);
}

core::Result<std::filesystem::path> app_data_path(std::string_view relative) {
  auto dir = resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / std::filesystem::path(std::string(relative));
}

}  // namespace taloma::crypto
