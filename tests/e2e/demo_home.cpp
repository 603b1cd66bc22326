/*
 * Creates the demo's private folder tree, then redirects the process environment into it. make()
 * must succeed before enter(), which builds its paths from root. Within enter() the old runtime
 * folder and home are read first, because the desktop's sockets and X authority are located
 * through them and the later assignments replace both. The changes are process-wide and inherited
 * by children, so enter() belongs before any child or thread starts.
 */
#include "e2e/demo_home.hpp"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace taloma::e2e {
namespace {

namespace fs = std::filesystem;

// Treats an unset variable like an empty one; a std::string must not be built from getenv's null.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A loopback port that nobody listens on at the moment of asking.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Zeroing leaves the port at 0, which makes bind pick a free one; getsockname then writes it
  // back into addr. If either call fails, the result stays -1.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

bool DemoHome::make(std::string& why) {
  const std::string tmp = env_or_empty("TMPDIR");
  // mkdtemp replaces the six trailing X characters in place, so the pattern must be a writable
  // string that ends with them.
  std::string pattern = ((tmp.empty() ? fs::path("/tmp") : fs::path(tmp)) / "taloma-demo-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    why = "cannot make a folder in " + fs::path(pattern).parent_path().string() + ": " + std::strerror(errno);
    return false;
  }
  root = pattern;
  for (const char* sub : {"config", "cache", "data", "state", "run", "tmp"}) fs::create_directories(root / sub);
  fs::permissions(root / "run", fs::perms::owner_all);
  return true;
}

void DemoHome::enter() const {
  const std::string old_runtime = env_or_empty("XDG_RUNTIME_DIR");
  const std::string old_home = env_or_empty("HOME");
  if (env_or_empty("DBUS_SESSION_BUS_ADDRESS").empty() && !old_runtime.empty() && fs::exists(fs::path(old_runtime) / "bus")) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (fs::path(old_runtime) / "bus").string()).c_str(), 1);
  }
  // A relative display name is resolved against the runtime folder, so it is made absolute before
  // that folder changes: wayland-0 under /run/user/1000 becomes /run/user/1000/wayland-0. An
  // absolute name needs no change.
  if (const std::string wayland = env_or_empty("WAYLAND_DISPLAY"); !wayland.empty() && wayland[0] != '/' && !old_runtime.empty()) {
    ::setenv("WAYLAND_DISPLAY", (fs::path(old_runtime) / wayland).c_str(), 1);
  }
  if (env_or_empty("XAUTHORITY").empty() && !old_home.empty() && fs::exists(fs::path(old_home) / ".Xauthority")) {
    ::setenv("XAUTHORITY", (fs::path(old_home) / ".Xauthority").c_str(), 1);
  }
  const std::pair<const char*, fs::path> vars[] = {
      {"HOME", root},
      {"XDG_CONFIG_HOME", root / "config"},
      {"XDG_CACHE_HOME", root / "cache"},
      {"XDG_DATA_HOME", root / "data"},
      {"XDG_STATE_HOME", root / "state"},
      {"XDG_RUNTIME_DIR", root / "run"},
      {"TMPDIR", root / "tmp"},
  };
  for (const auto& [name, dir] : vars) ::setenv(name, dir.c_str(), 1);
  // GNOME's proxy settings in a keyfile of the home: the engine's system proxy is the demo's alone.
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  // The engine's control interface off the default port, which a real engine may hold.
  if (const int port = free_loopback_port(); port > 0) {
    ::setenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  }
  ::unsetenv("SINGBOX_CLASH_API_URL");
  // The web process cannot sandbox itself as root (containers often run so).
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
}

}  // namespace taloma::e2e
