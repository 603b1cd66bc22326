#pragma once

// The four region templates: their verified download and installation with a backup that is put
// back on failure, and the start-up refresh.

#include <array>
#include <chrono>
#include <filesystem>

#include "core/app_error.hpp"
#include "http/client.hpp"
#include "runtime_config/record.hpp"
#include "selection/settings.hpp"
#include "state/bridge_state.hpp"

namespace taloma::singbox {

inline constexpr std::chrono::milliseconds kTemplateDownloadTimeout{45'000};
inline constexpr std::uint64_t kMaxTemplateBodyBytes = 16ull << 20;

// The fixed order in which regions are checked and their errors reported.
inline constexpr std::array<selection::UsageRegion, 4> kTemplateRegions{
    selection::UsageRegion::MainlandChina, selection::UsageRegion::Russia, selection::UsageRegion::Iran,
    selection::UsageRegion::Other};

// Installs all four templates from the configuration, downloading them at the same time. A region
// without an entry fails before any download (SINGBOX_TEMPLATE_CONFIG_MISSING {"region"});
// otherwise every region runs to its end and the first failed one in the fixed order is reported.
// Calls run one at a time; one that had to wait and then finds all four files matching returns
// without downloading.
core::Status ensure_singbox_templates(state::BridgeState& state, const http::Client& client,
                                      std::chrono::milliseconds timeout = kTemplateDownloadTimeout);

// One region in `dir`: "<key>.download" is written, "<key>.json" moved to "<key>.backup", the
// download moved in, the backup removed. A failure puts the backup back where it can.
core::Status install_region_template(const std::filesystem::path& dir, selection::UsageRegion region,
                                     const runtime_config::SingboxTemplateEntry& entry, const http::Client& client,
                                     std::chrono::milliseconds timeout = kTemplateDownloadTimeout);

// The start-up refresh: all four templates are downloaded when one is missing or differs from its
// digest, none otherwise. Failures are logged.
void prefetch_singbox_templates(state::BridgeState& state);

}  // namespace taloma::singbox
