#include "latency_probe/settings.hpp"

#include <mutex>
#include <utility>

namespace taloma::latency_probe {
namespace {

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
LatencySettings& installed() {
  static LatencySettings s;
  return s;
}

}  // namespace

LatencySettings latency_settings() {
  std::lock_guard lock(settings_mutex());
  return installed();
}

void set_latency_settings(LatencySettings settings) {
  std::lock_guard lock(settings_mutex());
  installed() = std::move(settings);
}

std::string latency_probe_base_url() { return "http://" + latency_settings().controller; }

}  // namespace taloma::latency_probe
