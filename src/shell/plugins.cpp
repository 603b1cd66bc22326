#include "shell/plugins.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exit.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "shell/core.hpp"

namespace fs = std::filesystem;

namespace taloma::shell {

namespace {

const std::string& target() {
  static const std::string t = log::module_target("shell");
  return t;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Whole-file replace: a temporary file of this write alone, written and synced, then renamed
// over the target. Writers never share a temporary file, and a crash leaves the old file or
// the new one, never a part.
Status write_file_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return shell_error(fmt::format("failed to create {}: {}", path.parent_path().string(), ec.message()));
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return shell_error(fmt::format("failed to write {}: {}", tmpl, std::strerror(errno)));
  const fs::path tmp = tmpl;
  bool written = ::fchmod(fd, 0644) == 0;
  for (std::size_t off = 0; written && off < text.size();) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else off += static_cast<std::size_t>(n);
  }
  if (written) written = ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  if (!written) {
    fs::remove(tmp, ec);
    return shell_error(fmt::format("failed to write {}", tmp.string()));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return shell_error(fmt::format("failed to replace {}", path.string()));
  }
  return {};
}

std::vector<std::string> own_command_line() {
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
}

std::string current_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

fs::path runtime_dir() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    auto v = env_or_empty(name);
    if (!v.empty()) return fs::path(v);
  }
  return fs::path("/tmp");
}

fs::path user_config_dir() {
  auto xdg = env_or_empty("XDG_CONFIG_HOME");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
  return fs::path(env_or_empty("HOME")) / ".config";
}

fs::path app_config_dir(const std::string& identifier) { return user_config_dir() / identifier; }

// ---------------- launch at login ----------------

Result<std::string> desktop_exec_quote(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '\n' || c == '\r') return shell_error("a line break cannot be written into a desktop entry");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    quoted += c;
  }
  quoted += '"';
  // The string-value escape of the file format applies on top of the Exec quoting.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

LaunchAtLogin::LaunchAtLogin(LaunchAtLoginConfig config) : config_(std::move(config)) {}

fs::path LaunchAtLogin::entry_path() const {
  return user_config_dir() / "autostart" / (config_.app_name + ".desktop");
}

Result<std::string> LaunchAtLogin::entry_text() const {
  std::string program = config_.program;
  if (program.empty()) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return shell_error(fmt::format("failed to find the running executable: {}", ec.message()));
    program = exe.string();
  }
  if (!fs::path(program).is_absolute()) return shell_error("the program path is not absolute");
  auto exec = desktop_exec_quote(program);
  if (!exec) return std::unexpected(exec.error());
  std::string line = *exec;
  for (const auto& a : config_.args) {
    auto q = desktop_exec_quote(a);
    if (!q) return std::unexpected(q.error());
    line += " " + *q;
  }
  for (char c : config_.app_name) {
    if (c == '\n' || c == '\r') return shell_error("a line break cannot be written into a desktop entry");
  }
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\nStartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      config_.app_name, line);
}

Result<bool> LaunchAtLogin::is_enabled() const {
  std::error_code ec;
  bool exists = fs::exists(entry_path(), ec);
  if (ec) return shell_error(ec.message());
  return exists;
}

Status LaunchAtLogin::enable() const {
  auto text = entry_text();
  if (!text) return std::unexpected(text.error());
  return write_file_atomically(entry_path(), *text);
}

Status LaunchAtLogin::disable() const {
  std::error_code ec;
  fs::remove(entry_path(), ec);
  if (ec) return shell_error(fmt::format("failed to remove {}: {}", entry_path().string(), ec.message()));
  return {};
}

namespace {
class LaunchAtLoginPlugin final : public Plugin {
 public:
  explicit LaunchAtLoginPlugin(LaunchAtLoginConfig c) : manager_(std::make_shared<LaunchAtLogin>(std::move(c))) {}
  std::string name() const override { return "autostart"; }
  Status on_build(const AppHandle& app) override {
    auto core = detail::core_of(app);
    if (core) core->launch_at_login = manager_;
    return {};
  }

 private:
  std::shared_ptr<LaunchAtLogin> manager_;
};
}  // namespace

std::shared_ptr<Plugin> launch_at_login_plugin(LaunchAtLoginConfig config) {
  return std::make_shared<LaunchAtLoginPlugin>(std::move(config));
}

// ---------------- single instance ----------------

fs::path single_instance_socket_path(const std::string& identifier) {
  return runtime_dir() / (identifier + ".sock");
}

namespace {

bool fill_address(const fs::path& socket, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = socket.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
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

}  // namespace

bool hand_over_to_running_instance(const fs::path& socket, const std::vector<std::string>& args,
                                   const std::string& cwd) {
  sockaddr_un addr;
  if (!fill_address(socket, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // A socket of another user is not our running instance: it gets neither the launch nor
  // the working folder, and this process starts normally.
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 || peer.uid != ::getuid()) {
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

namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback cb) : callback_(std::move(cb)) {}
  ~SingleInstancePlugin() override { stop(); }
  std::string name() const override { return "single-instance"; }

  Status on_build(const AppHandle& app) override {
    socket_ = single_instance_socket_path(app.identifier());
    // Ends like every other exit: flushed, with no static destructor racing the threads.
    if (hand_over_to_running_instance(socket_, own_command_line(), current_dir())) core::exit_process(0);
    return listen(app);
  }

  void on_exit(const AppHandle&) override { stop(); }

 private:
  Status listen(const AppHandle& app) {
    sockaddr_un addr;
    if (!fill_address(socket_, addr)) return shell_error("the single-instance socket path is too long");
    std::error_code ec;
    fs::create_directories(socket_.parent_path(), ec);
    // Nobody answered on it, so any file left there is stale.
    ::unlink(socket_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return shell_error(fmt::format("socket: {}", std::strerror(errno)));
    const mode_t old = ::umask(0077);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(fd, 8) != 0) {
      int err = errno;
      ::close(fd);
      // Running without the guard is better than not running at all.
      log::warn(target(), "[shell] single instance unavailable: {}", std::strerror(err));
      return {};
    }
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
      ::close(fd);
      log::warn(target(), "[shell] single instance unavailable: {}", std::strerror(errno));
      return {};
    }
    listen_fd_ = fd;
    AppHandle handle = app;
    SecondInstanceCallback cb = callback_;
    const int stop_fd = stop_pipe_[0];
    thread_ = std::thread([fd, stop_fd, handle, cb] { accept_loop(fd, stop_fd, handle, cb); });
    return {};
  }

  static void accept_loop(int fd, int stop_fd, AppHandle app, SecondInstanceCallback cb) {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents != 0)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      set_timeouts(c, 2);
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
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
        if (j.is_object() && j.contains("args") && j["args"].is_array() && j.contains("cwd") &&
            j["cwd"].is_string()) {
          ok = true;
          for (const auto& a : j["args"]) {
            if (a.is_string()) args.push_back(a.get<std::string>());
          }
          cwd = j["cwd"].get<std::string>();
        }
      }
      if (ok) write_all(c, "ok\n");
      ::close(c);
      if (!ok || !cb) continue;
      (void)app.post([app, cb, args = std::move(args), cwd = std::move(cwd)]() mutable {
        cb(app, std::move(args), std::move(cwd));
      });
    }
  }

  void stop() {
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

  SecondInstanceCallback callback_;
  fs::path socket_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback) {
  return std::make_shared<SingleInstancePlugin>(std::move(callback));
}

// ---------------- window state ----------------

namespace {

struct SavedWindow {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool maximized = false;
  bool has_geometry = false;
};

class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(WindowStateConfig c) : config_(std::move(c)) {}
  std::string name() const override { return "window-state"; }

  Status on_build(const AppHandle& app) override {
    path_ = app_config_dir(app.identifier()) / config_.filename;
    load();
    return {};
  }

  void on_window_created(const Window& w) override {
    if (denied(w.label())) return;
    SavedWindow s;
    {
      std::lock_guard lock(mutex_);
      auto it = saved_.find(w.label());
      if (it == saved_.end() || !it->second.has_geometry) return;
      s = it->second;
    }
    auto scale = w.scale_factor();
    const double f = (scale && *scale > 0) ? *scale : 1.0;
    (void)w.set_size(LogicalSize{s.width / f, s.height / f});
    if (on_some_monitor(w.app(), s)) (void)w.set_position(PhysicalPosition{s.x, s.y});
    if (s.maximized) (void)w.maximize();
  }

  void on_window_event(const Window& w, const WindowEvent& e) override {
    if (denied(w.label())) return;
    switch (e.kind) {
      case WindowEvent::Kind::Moved:
      case WindowEvent::Kind::Resized:
        record(w);
        break;
      case WindowEvent::Kind::CloseRequested:
        record(w);
        save();
        break;
      default:
        break;
    }
  }

  void on_exit(const AppHandle& app) override {
    for (const auto& w : app.windows()) {
      if (!denied(w.label())) record(w);
    }
    save();
  }

 private:
  bool denied(const std::string& label) const {
    return std::find(config_.denylist.begin(), config_.denylist.end(), label) != config_.denylist.end();
  }

  static bool on_some_monitor(const AppHandle& app, const SavedWindow& s) {
    for (const auto& m : app.available_monitors()) {
      const auto& r = m.size;
      const std::int64_t left = m.position.x, top = m.position.y;
      const std::int64_t right = left + r.width, bottom = top + r.height;
      if (s.x < right && s.x + static_cast<std::int64_t>(s.width) > left && s.y < bottom &&
          s.y + static_cast<std::int64_t>(s.height) > top) {
        return true;
      }
    }
    return false;
  }

  // Geometry is kept from the last moment the window was neither maximized nor minimized, so
  // that a maximized window comes back to its normal size when unmaximized.
  void record(const Window& w) {
    auto maximized = w.is_maximized();
    auto minimized = w.is_minimized();
    if (!maximized || !minimized) return;
    std::lock_guard lock(mutex_);
    auto& s = saved_[w.label()];
    if (*minimized) return;
    s.maximized = *maximized;
    if (*maximized) return;
    auto size = w.inner_size();
    auto pos = w.outer_position();
    if (!size || !pos) return;
    s.width = size->width;
    s.height = size->height;
    s.x = pos->x;
    s.y = pos->y;
    s.has_geometry = true;
  }

  void load() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = core::read_json(ss.str(), core::kJsonStoredMaxBytes);
    nlohmann::json j = parsed ? std::move(*parsed) : nlohmann::json();
    if (!j.is_object()) {
      log::warn(target(), "[shell] ignoring unreadable window state {}", path_.string());
      return;
    }
    std::lock_guard lock(mutex_);
    for (const auto& [label, v] : j.items()) {
      if (!v.is_object()) continue;
      SavedWindow s;
      try {
        s.width = v.at("width").get<std::uint32_t>();
        s.height = v.at("height").get<std::uint32_t>();
        s.x = v.at("x").get<std::int32_t>();
        s.y = v.at("y").get<std::int32_t>();
        s.maximized = v.value("maximized", false);
        s.has_geometry = s.width > 0 && s.height > 0;
      } catch (const nlohmann::json::exception&) {
        continue;
      }
      saved_[label] = s;
    }
  }

  void save() {
    nlohmann::json j = nlohmann::json::object();
    {
      std::lock_guard lock(mutex_);
      for (const auto& [label, s] : saved_) {
        if (!s.has_geometry) continue;
        j[label] = {{"width", s.width}, {"height", s.height}, {"x", s.x}, {"y", s.y}, {"maximized", s.maximized}};
      }
    }
    if (auto st = write_file_atomically(path_, j.dump()); !st) {
      log::warn(target(), "[shell] failed to save window state: {}", st.error().message);
    }
  }

  WindowStateConfig config_;
  fs::path path_;
  std::mutex mutex_;
  std::map<std::string, SavedWindow> saved_;
};

class LoggingPlugin final : public Plugin {
 public:
  std::string name() const override { return "log"; }
};

}  // namespace

std::shared_ptr<Plugin> window_state_plugin(WindowStateConfig config) {
  return std::make_shared<WindowStatePlugin>(std::move(config));
}

std::shared_ptr<Plugin> logging_plugin(LoggingConfig) { return std::make_shared<LoggingPlugin>(); }

}  // namespace taloma::shell
