#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace taloma::log {

enum class Level { Debug, Info, Warn, Error };

inline constexpr std::string_view kTarget = "taloma_wevra_lib";

// The system that runs, as our own log texts name it, and the log module of its platform layer.
#if defined(__APPLE__)
inline constexpr std::string_view kPlatformName = "macOS";
inline constexpr std::string_view kPlatformModule = "platform::macos";
#else
inline constexpr std::string_view kPlatformName = "Linux";
inline constexpr std::string_view kPlatformModule = "platform::linux";
#endif

// "taloma_wevra_lib::<module>"
std::string module_target(std::string_view module);

// Records below Info are dropped; the rest go to standard output (and to any capture).
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}

struct Record {
  std::string target;
  Level level;
  std::string text;
};

// While one lives, every record that passes the level filter is also kept here. Tests use it.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  void clear();
  // Number of records whose text contains `needle`.
  std::size_t count_containing(std::string_view needle) const;
  bool any_text_contains(std::string_view needle) const { return count_containing(needle) > 0; }

 private:
  friend void write(Level, std::string_view, std::string_view);
  std::vector<Record> records_;  // guarded by the process-wide capture mutex
};

}  // namespace taloma::log
