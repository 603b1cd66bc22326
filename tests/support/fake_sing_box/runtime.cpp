#include "runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fake_sing_box {

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void append_request_log(const std::optional<std::string>& path, const nlohmann::json& line) {
  if (!path) return;
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The line and its newline go out in one write on an O_APPEND descriptor, which places them at
  // the current end of the file even when others append too.
  const std::string text = line.dump() + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

namespace {
int rank_of(const std::string& level) {
  static const std::map<std::string, int> ranks = {{"trace", 0}, {"debug", 1}, {"info", 2},  {"warn", 3},
                                                   {"warning", 3}, {"error", 4}, {"fatal", 5}, {"panic", 6}};
  const auto it = ranks.find(level);
  // An unknown or empty level ranks as info.
  return it == ranks.end() ? 2 : it->second;
}
}  // namespace

void Log::configure(bool disabled, const std::string& level) {
  std::lock_guard lock(mutex_);
  disabled_ = disabled;
  min_rank_ = rank_of(level);
}

void Log::line(const std::string& level, const std::string& text) {
  std::lock_guard lock(mutex_);
  const int rank = rank_of(level);
  if (disabled_ || rank < min_rank_) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
  std::string tag = level == "warning" ? "WARN" : level;
  for (char& ch : tag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  char prefix[32];
  // At seven seconds "info" gives "INFO[0007] ".
  std::snprintf(prefix, sizeof prefix, "%s[%04lld] ", tag.c_str(), static_cast<long long>(secs));
  // Warnings and worse go to stderr, the rest to stdout.
  FILE* out = rank >= 3 ? stderr : stdout;
  std::fputs((prefix + text + "\n").c_str(), out);
  std::fflush(out);
}

void Log::fatal(const std::string& text) {
  std::lock_guard lock(mutex_);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
  std::fprintf(stderr, "FATAL[%04lld] %s\n", static_cast<long long>(secs), text.c_str());
  std::fflush(stderr);
}

void Log::raw(bool to_stderr, const std::string& bytes) {
  std::lock_guard lock(mutex_);
  FILE* out = to_stderr ? stderr : stdout;
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fflush(out);
}

void StateFile::open(std::optional<std::string> path, nlohmann::json initial) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
  doc_ = std::move(initial);
  write_locked();
}

void StateFile::update(const std::function<void(nlohmann::json&)>& change) {
  std::lock_guard lock(mutex_);
  // Change and write happen under one lock, so versions of the file appear in the order of the
  // updates.
  change(doc_);
  write_locked();
}

void StateFile::write_locked() {
  if (!path_) return;
  // Readers poll the file, so they must never see half of it.
  const std::string tmp = *path_ + ".tmp-" + std::to_string(::getpid());
  {
    // The inner block ends the stream's life, so the file is closed before it is renamed.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << doc_.dump(2) << "\n";
    if (!out) return;
  }
  std::error_code ec;
  // The temporary file sits in the same directory, so the rename replaces the old file in one
  // step.
  std::filesystem::rename(tmp, *path_, ec);
}

std::shared_ptr<Connection> Traffic::open(nlohmann::json metadata, nlohmann::json chains) {
  auto c = std::make_shared<Connection>();
  c->metadata = std::move(metadata);
  c->chains = std::move(chains);
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  c->start = buf;
  std::lock_guard lock(mutex_);
  // The counter is raised under the lock, so connections opened at the same moment get different
  // keys.
  c->id = "00000000-0000-4000-8000-" + std::to_string(1000000000000 + next_id_++);
  open_[c->id] = c;
  return c;
}

void Traffic::close(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mutex_);
  // Drops only the table's reference; the caller's pointer stays valid.
  open_.erase(c->id);
}

void Traffic::add_upload(Connection& c, std::uint64_t n) {
  // Counted without the mutex, so relaying threads do not wait for active().
  c.upload += n;
  upload_ += n;
}

void Traffic::add_download(Connection& c, std::uint64_t n) {
  c.download += n;
  download_ += n;
}

nlohmann::json Traffic::active() const {
  std::lock_guard lock(mutex_);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, c] : open_) {
    list.push_back({{"id", id},
                    {"metadata", c->metadata},
                    {"upload", c->upload.load()},
                    {"download", c->download.load()},
                    {"start", c->start},
                    {"chains", c->chains},
                    {"rule", "final"},
                    {"rulePayload", ""}});
  }
  return list;
}

}  // namespace fake_sing_box
