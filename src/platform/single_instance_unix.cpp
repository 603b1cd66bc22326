#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <crt_externs.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "platform/single_instance.hpp"
#include "platform/user_folders.hpp"

namespace taloma::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSingleInstanceFailed = "SINGLE_INSTANCE_FAILED";

const std::string& target() {
  static const std::string t = log::module_target("shell");
  return t;
}

bool fill_address(const fs::path& socket, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = socket.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// The user at the other end of a connected socket.
std::optional<uid_t> peer_uid(int fd) {
#if defined(__APPLE__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
#else
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return std::nullopt;
  return peer.uid;
#endif
}

bool same_user(int fd) {
  auto uid = peer_uid(fd);
  return uid && *uid == ::getuid();
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& data) {
#if defined(MSG_NOSIGNAL)
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, kFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to a line feed or the end; caps the size.
std::optional<std::string> read_line(int fd, std::size_t cap) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    auto nl = out.find('\n');
    if (nl != std::string::npos) return out.substr(0, nl);
    if (out.size() > cap) return std::nullopt;
  }
}

int unix_socket() {
#if defined(SOCK_CLOEXEC)
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// Close-on-exec from the start where the system can, so no child started meanwhile inherits it.
int accept_cloexec(int fd) {
#if defined(__linux__)
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  int c = ::accept(fd, nullptr, nullptr);
  if (c >= 0) (void)::fcntl(c, F_SETFD, FD_CLOEXEC);
  return c;
#endif
}

int pipe_cloexec(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) (void)::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

// A folder only this user can enter: a directory, not a link, owned by us, closed to others.
bool private_to_us(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

// Makes `dir` (whose parent may be shared, as /tmp is) a folder of ours closed to others, or
// says why it cannot be one. Never follows a link there.
std::optional<std::string> make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fmt::format("mkdir: {}", std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fmt::format("lstat: {}", std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a folder");
  if (st.st_uid != ::getuid()) return std::string("it belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fmt::format("chmod: {}", std::strerror(errno));
  if (!private_to_us(dir)) return std::string("it is open to other users");
  return std::nullopt;
}

void accept_loop(int fd, int stop_fd, const SingleInstance::LaunchHandler& handler) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents != 0)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = accept_cloexec(fd);
    if (c < 0) continue;
    set_timeouts(c, 2);
    if (!same_user(c)) {
      ::close(c);
      continue;
    }
    auto line = read_line(c, 1 << 20);
    std::vector<std::string> args;
    std::string cwd;
    bool ok = false;
    if (line) {
      auto parsed = core::read_json(*line, std::size_t{1} << 20);
      nlohmann::json j = parsed ? std::move(*parsed) : nlohmann::json();
      if (j.is_object() && j.contains("args") && j["args"].is_array() && j.contains("cwd") && j["cwd"].is_string()) {
        ok = true;
        for (const auto& a : j["args"]) {
          if (a.is_string()) args.push_back(a.get<std::string>());
        }
        cwd = j["cwd"].get<std::string>();
      }
    }
    if (ok) write_all(c, "ok\n");
    ::close(c);
    if (ok && handler) handler(std::move(args), std::move(cwd));
  }
}

class UnixSingleInstance final : public SingleInstance {
 public:
  explicit UnixSingleInstance(std::shared_ptr<const UserFolders> folders) : folders_(std::move(folders)) {}
  ~UnixSingleInstance() override { stop(); }

  fs::path rendezvous(const std::string& identifier) const override {
    return meeting_dir(identifier) / (identifier + ".sock");
  }

  bool hand_over(const std::string& identifier, const std::vector<std::string>& args,
                 const std::string& cwd) override {
    const fs::path socket = rendezvous(identifier);
    // Only a folder of ours holds our running instance's socket.
    if (!private_to_us(socket.parent_path())) return false;
    sockaddr_un addr;
    if (!fill_address(socket, addr)) return false;
    int fd = unix_socket();
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    // A socket of another user is not our running instance: it gets neither the launch nor
    // the working folder, and this process starts normally.
    if (!same_user(fd)) {
      ::close(fd);
      log::warn(target(), "[shell] ignoring a single-instance socket of another user: {}", socket.string());
      return false;
    }
    set_timeouts(fd, 5);
    nlohmann::json msg{{"args", args}, {"cwd", cwd}};
    bool sent = write_all(fd, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    if (sent) {
      // Wait for the running instance to take the launch, so that it has it before we end.
      auto ack = read_line(fd, 64);
      if (!ack || *ack != "ok") log::warn(target(), "[shell] the running instance did not confirm the hand-over");
    }
    ::close(fd);
    return sent;
  }

  core::Status listen(const std::string& identifier, LaunchHandler handler) override {
    stop();
    socket_ = rendezvous(identifier);
    sockaddr_un addr;
    if (!fill_address(socket_, addr)) {
      return core::app_error(kSingleInstanceFailed, "the single-instance socket path is too long");
    }
    // The runtime folder itself is used only when it is ours already.
    if (socket_.parent_path() != folders_->runtime_dir()) {
      if (auto why = make_private_dir(socket_.parent_path())) {
        log::warn(target(), "[shell] single instance unavailable: {}: {}", socket_.parent_path().string(), *why);
        return {};
      }
    }
    // Nobody answered on it, so any file left there is stale.
    ::unlink(socket_.c_str());
    int fd = unix_socket();
    if (fd < 0) return core::app_error(kSingleInstanceFailed, fmt::format("socket: {}", std::strerror(errno)));
    const mode_t old = ::umask(0077);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(fd, 8) != 0) {
      int err = errno;
      ::close(fd);
      log::warn(target(), "[shell] single instance unavailable: {}", std::strerror(err));
      return {};
    }
    if (pipe_cloexec(stop_pipe_) != 0) {
      ::close(fd);
      log::warn(target(), "[shell] single instance unavailable: {}", std::strerror(errno));
      return {};
    }
    listen_fd_ = fd;
    const int stop_fd = stop_pipe_[0];
    thread_ = std::thread([fd, stop_fd, handler = std::move(handler)] { accept_loop(fd, stop_fd, handler); });
    return {};
  }

  void stop() override {
    if (thread_.joinable()) {
      (void)!::write(stop_pipe_[1], "x", 1);
      thread_.join();
    }
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      ::unlink(socket_.c_str());
    }
    for (int& p : stop_pipe_) {
      if (p >= 0) ::close(p);
      p = -1;
    }
  }

 private:
  // The runtime folder when it is ours alone (XDG_RUNTIME_DIR is). Otherwise (a shared /tmp) a
  // folder of ours in it, named for this user and configuration root: accounts, and homes of one
  // account, each meet only their own instance.
  fs::path meeting_dir(const std::string& identifier) const {
    const fs::path runtime = folders_->runtime_dir();
    if (private_to_us(runtime)) return runtime;
    const std::string hash = core::sha256_hex(core::as_bytes(folders_->config_dir().string())).substr(0, 16);
    return runtime / fmt::format("{}-{}-{}", identifier, ::getuid(), hash);
  }

  std::shared_ptr<const UserFolders> folders_;
  fs::path socket_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

std::vector<std::string> own_command_line() {
#if defined(__APPLE__)
  std::vector<std::string> out;
  char** argv = *_NSGetArgv();
  for (int i = 0; i < *_NSGetArgc(); ++i) out.emplace_back(argv[i]);
  return out;
#else
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
#endif
}

std::string current_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

std::unique_ptr<SingleInstance> make_unix_single_instance(std::shared_ptr<const UserFolders> folders) {
  return std::make_unique<UnixSingleInstance>(std::move(folders));
}

}  // namespace taloma::platform
