/*
 * Joins fixed names onto the folder that crypto::app_data_path yields for "sing-box". Each path
 * function resolves that folder anew and passes a failure on unchanged. A returned path does not
 * tell whether anything exists there, so callers create folders and probe with path_exists
 * themselves.
 */
#include "singbox/engine_files.hpp"

#include <sys/stat.h>

#include "crypto/app_data.hpp"

namespace taloma::singbox {
namespace {

core::Result<std::filesystem::path> engine_dir() { return crypto::app_data_path("sing-box"); }

}  // namespace

core::Result<std::filesystem::path> template_dir() {
  auto engine = engine_dir();
  if (!engine) return std::unexpected(engine.error());
  return *engine / "templatejsons";
}

std::string region_template_file_name(selection::UsageRegion region) {
  return std::string(selection::usage_region_text(region)) + ".json";
}

core::Result<std::filesystem::path> region_template_path(const std::string& file_name) {
  auto dir = template_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / file_name;
}

core::Result<std::filesystem::path> singbox_cache_dir() {
  auto engine = engine_dir();
  if (!engine) return std::unexpected(engine.error());
  return *engine / "cache";
}

core::Result<std::filesystem::path> singbox_runtime_config_path() {
  auto engine = engine_dir();
  if (!engine) return std::unexpected(engine.error());
  return *engine / "config.json";
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  // Failures other than absence give false too, such as a parent folder that may not be searched.
  // A dangling symbolic link counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

std::string format_sid(std::int64_t sid) { return std::to_string(sid); }

}  // namespace taloma::singbox
