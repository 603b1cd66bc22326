/*
 * Serves scripted downloads: each path has a list of answers, and successive requests step through
 * it. Tests build answers with the static helpers and register them through serve(); handle() then
 * picks one, waits if heads are held or delayed, and sends a redirect, a whole body or a chunked
 * one. mutex_ guards the scripts, the per-path counts and the hold flag, but is not held during
 * head delays, callbacks or chunk transfers.
 */
#include "support/fake_download.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace taloma::test {

void FakeDownloadServer::serve(const std::string& path, std::vector<Answer> answers) {
  // An empty list is refused because handle() takes the size minus one as its last index, which
  // would wrap around.
  if (answers.empty()) throw std::invalid_argument("fake download server: no answer for " + path);
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(answers);
  // Registering a path again restarts it at its first answer.
  served_[path] = 0;
  // One catch-all route looks the path up at request time, so later paths need no route of their
  // own.
  if (!route_installed_) {
    server_.on_any([this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    route_installed_ = true;
  }
}

FakeDownloadServer::Answer FakeDownloadServer::bytes_answer(std::string body) {
  Answer a;
  a.body = std::move(body);
  return a;
}

FakeDownloadServer::Answer FakeDownloadServer::status_answer(int status) {
  Answer a;
  a.status = status;
  a.body = "status " + std::to_string(status);
  return a;
}

FakeDownloadServer::Answer FakeDownloadServer::slow_head_answer(std::string body, std::chrono::milliseconds delay) {
  Answer a = bytes_answer(std::move(body));
  a.head_delay = delay;
  return a;
}

FakeDownloadServer::Answer FakeDownloadServer::chunked_answer(std::string body, std::size_t chunk_size,
                                                              std::chrono::milliseconds chunk_delay) {
  Answer a = bytes_answer(std::move(body));
  a.chunk_size = chunk_size;
  a.chunk_delay = chunk_delay;
  return a;
}

FakeDownloadServer::Answer FakeDownloadServer::redirect_answer(std::string location) {
  Answer a;
  a.location = std::move(location);
  return a;
}

FakeDownloadServer::Answer FakeDownloadServer::file_answer(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("fake download server: cannot read " + file.string());
  // The file is read whole here; later changes to it don't reach the answer.
  return bytes_answer(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::string FakeDownloadServer::corrupted(std::string body) {
  // XOR with a non-zero value changes every byte and keeps the length, so a size check alone can't
  // notice it. Applying it twice restores the body.
  for (auto& c : body) c = static_cast<char>(c ^ 0x5a);
  return body;
}

std::vector<RecordedRequest> FakeDownloadServer::requests_for(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void FakeDownloadServer::hold_heads() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeDownloadServer::release_heads() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  cv_.notify_all();
}

std::size_t FakeDownloadServer::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

void FakeDownloadServer::handle(const httplib::Request& req, httplib::Response& res) {
  Answer answer;
  {
    std::unique_lock lock(mutex_);
    auto it = scripts_.find(req.path);
    if (it == scripts_.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    auto& count = served_[req.path];
    // The last answer repeats: with two answers, three requests get indexes 0, 1 and 1. The answer
    // is chosen and counted before any hold, so calling serve() meanwhile doesn't change it. The
    // wait gives up the lock, letting release_heads() in, and wakes every 20 ms to notice a
    // stopping server.
    answer = it->second[std::min(count, it->second.size() - 1)];
    ++count;
    while (holding_ && !server_.stopping()) cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  // Starts after a hold is released, so the two waits add up.
  if (answer.head_delay.count() > 0 && !server_.pause(answer.head_delay)) return;
  {
    std::lock_guard lock(mutex_);
    // Counts scripted answers that passed both waits, redirects included; unknown paths left
    // earlier with 404.
    ++answered_;
  }
  // A location wins over the status and body of the answer.
  if (!answer.location.empty()) {
    res.status = 302;
    res.set_header("Location", answer.location);
    return;
  }
  res.status = answer.status;
  if (answer.chunk_size == 0) {
    if (answer.before_chunk) answer.before_chunk(0);
    res.set_content(answer.body, "application/octet-stream");
    return;
  }
  // The library calls this provider after handle() has returned, so it owns the answer. The offset
  // is the number of body bytes already written: 10 bytes in chunks of 4 go out at 0, 4 and 8 as
  // 4, 4 and 2, and the call at 10 ends the stream.
  res.set_chunked_content_provider(
      "application/octet-stream", [this, answer = std::move(answer)](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= answer.body.size()) {
          sink.done();
          return true;
        }
        // The first chunk goes out without a delay. Returning false breaks off the transfer, so
        // the client gets an incomplete body.
        if (offset > 0 && answer.chunk_delay.count() > 0 && !server_.pause(answer.chunk_delay)) return false;
        if (answer.before_chunk) answer.before_chunk(offset);
        const std::size_t n = std::min(answer.chunk_size, answer.body.size() - offset);
        return sink.write(answer.body.data() + offset, n);
      });
}

}  // namespace taloma::test
