#include "singbox/engine_files.hpp"

#include "crypto/app_data.hpp"

namespace taloma::singbox {

core::Result<std::filesystem::path> template_dir() {
  auto engine = crypto::app_data_path("sing-box");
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

}  // namespace taloma::singbox
