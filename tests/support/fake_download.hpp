#pragma once

// A download host on the loopback HTTPS kit: files and templates by path, each answer scripted
// (status, a delay before the head, a slow chunked body, a redirect), every request recorded with
// its headers. Paths without a script answer 404. Heads can be held back until the test lets
// them go, to observe callers before any answer arrives.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.hpp"

namespace taloma::test {

class FakeDownloadServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds head_delay{0};
    // Non-zero: a chunked body in pieces of this size, `chunk_delay` before each piece after the
    // first. Zero: the whole body at once with its Content-Length.
    std::size_t chunk_size = 0;
    std::chrono::milliseconds chunk_delay{0};
    // Runs on the server thread before each piece leaves, with the offset of that piece.
    std::function<void(std::size_t offset)> before_chunk;
    // Set: a 302 to this URL instead of a body.
    std::string location;
  };

  FakeDownloadServer() = default;

  // Answers for `path` in order; the last one repeats.
  void serve(const std::string& path, std::vector<Answer> answers);
  void serve(const std::string& path, Answer answer) { serve(path, std::vector<Answer>{std::move(answer)}); }

  // 200 with these bytes, all at once.
  static Answer bytes_answer(std::string body);
  // 200 with the bytes of `file`.
  static Answer file_answer(const std::filesystem::path& file);
  static Answer status_answer(int status);
  static Answer slow_head_answer(std::string body, std::chrono::milliseconds delay);
  static Answer chunked_answer(std::string body, std::size_t chunk_size, std::chrono::milliseconds chunk_delay);
  static Answer redirect_answer(std::string location);
  // The same length with every byte changed.
  static std::string corrupted(std::string body);

  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const { return server_.url(path, host); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests_for(const std::string& path) const;
  void clear_requests() { server_.clear_requests(); }

  // While held, every answer waits before its head (the server's stop ends the wait).
  void hold_heads();
  void release_heads();
  // Answers whose head has been sent.
  std::size_t answered() const;

  LoopbackServer& server() { return server_; }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  LoopbackServer server_{Scheme::Https};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Answer>> scripts_;
  std::map<std::string, std::size_t> served_;
  bool holding_ = false;
  std::size_t answered_ = 0;
  bool route_installed_ = false;
};

}  // namespace taloma::test
