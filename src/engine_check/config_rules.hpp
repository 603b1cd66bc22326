#pragma once

// What root lets its engine run: the configurations our renderer writes, and nothing that would
// make a root engine touch a file, a folder or a network listener the account chose.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace taloma::engine_check {

struct Refusal {
  std::string option;  // where, as "inbounds[1].listen"
  std::string reason;
};

// The name the engine's cache file gets inside the run folder.
inline constexpr const char* kCacheFileName = "cache.db";

// `doc` as the engine may run it, with its cache file moved to `run_dir`/cache.db (the renderer
// puts it in the account's data folder, which root must not write). Refused: file paths outside
// `run_dir`, log output to a file, the control interface's served folder and its download,
// a controller off loopback, the v2ray API, inbounds other than tun and mixed, an inbound's
// platform system proxy, a mixed inbound off loopback, outbound types our renderer never
// writes, and the top-level sections it never writes (ntp, certificate, endpoints, services).
// `run_dir` is absolute.
std::expected<nlohmann::json, Refusal> checked_engine_config(nlohmann::json doc, const std::string& run_dir);

}  // namespace taloma::engine_check
