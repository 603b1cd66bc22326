#include "core/log.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace taloma::log {
namespace {

std::mutex& capture_mutex() {
  static std::mutex m;
  return m;
}

std::vector<CaptureSink*>& active_captures() {
  static std::vector<CaptureSink*> v;
  return v;
}

// One logger; the target travels in the line so records of every module share one sink.
spdlog::logger& stdout_logger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("taloma", sink);
    l->set_pattern("[%Y-%m-%dT%H:%M:%S.%e%z %l %v");
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *logger;
}

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

std::string module_target(std::string_view module) {
  return fmt::format("{}::{}", kTarget, module);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level < Level::Info) return;
  stdout_logger().log(to_spd(level), "{}] {}", target, message);
  std::lock_guard lock(capture_mutex());
  for (auto* sink : active_captures()) {
    sink->records_.push_back(Record{std::string(target), level, std::string(message)});
  }
}

CaptureSink::CaptureSink() {
  std::lock_guard lock(capture_mutex());
  active_captures().push_back(this);
}

CaptureSink::~CaptureSink() {
  std::lock_guard lock(capture_mutex());
  std::erase(active_captures(), this);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(capture_mutex());
  return records_;
}

void CaptureSink::clear() {
  std::lock_guard lock(capture_mutex());
  records_.clear();
}

std::size_t CaptureSink::count_containing(std::string_view needle) const {
  auto recs = records();
  return static_cast<std::size_t>(std::count_if(
      recs.begin(), recs.end(), [&](const Record& r) { return r.text.find(needle) != std::string::npos; }));
}

}  // namespace taloma::log
