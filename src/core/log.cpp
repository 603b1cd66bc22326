#include "core/log.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace taloma::log {
namespace {

// The logging state is never destroyed, like the blocking pool and the clock: a detached task
// may still log while static objects are torn down after main returns.
std::mutex& capture_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::vector<CaptureSink*>& active_captures() {
  static auto* v = new std::vector<CaptureSink*>;
  return *v;
}

// Guards the logger: its sink takes no lock of its own, since spdlog's console lock is a static
// that ends with the process's other statics.
std::mutex& logger_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// One logger; the target travels in the line so records of every module share one sink.
spdlog::logger& stdout_logger() {
  static auto* logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_st>();
    auto* l = new spdlog::logger("taloma", std::move(sink));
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
  {
    std::lock_guard lock(logger_mutex());
    stdout_logger().log(to_spd(level), "{}] {}", target, message);
  }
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
