#pragma once

// Shared pieces of a running stand-in: the log, the state file and the traffic counters.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fake_sing_box {

std::int64_t now_unix_ms();

// One line appended to the request log (one write, so lines of several processes never mix);
// nothing without a path.
void append_request_log(const std::optional<std::string>& path, const nlohmann::json& line);

// Engine-like lines ("INFO[0003] text"): trace to info on stdout, warn and above on stderr.
class Log {
 public:
  void configure(bool disabled, const std::string& level);
  void line(const std::string& level, const std::string& text);
  void info(const std::string& text) { line("info", text); }
  void warn(const std::string& text) { line("warn", text); }
  void error(const std::string& text) { line("error", text); }
  // FATAL is written whatever the level, as the engine does.
  void fatal(const std::string& text);
  void raw(bool to_stderr, const std::string& bytes);

 private:
  std::mutex mutex_;
  bool disabled_ = false;
  int min_rank_ = 2;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The state file of the "state_file" knob: rewritten atomically after every change; nothing when
// no path was given.
class StateFile {
 public:
  void open(std::optional<std::string> path, nlohmann::json initial);
  void update(const std::function<void(nlohmann::json&)>& change);

 private:
  void write_locked();
  std::mutex mutex_;
  std::optional<std::string> path_;
  nlohmann::json doc_;
};

// One connection carried by a mixed inbound, as /connections lists it.
struct Connection {
  std::string id;
  nlohmann::json metadata;
  std::string start;
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};
  nlohmann::json chains = nlohmann::json::array({"direct"});  // the exit first, as the engine lists them
};

class Traffic {
 public:
  std::shared_ptr<Connection> open(nlohmann::json metadata, nlohmann::json chains);
  void close(const std::shared_ptr<Connection>& c);
  void add_upload(Connection& c, std::uint64_t n);
  void add_download(Connection& c, std::uint64_t n);
  std::uint64_t upload() const { return upload_.load(); }
  std::uint64_t download() const { return download_.load(); }
  nlohmann::json active() const;

 private:
  std::atomic<std::uint64_t> upload_{0};
  std::atomic<std::uint64_t> download_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Connection>> open_;
  std::uint64_t next_id_ = 1;
};

}  // namespace fake_sing_box
