#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace taloma::test {

// A proxy on 127.0.0.1 that tunnels to loopback targets only: HTTP CONNECT or SOCKS5 (no
// authentication, CONNECT command). Every tunnel's requested target is recorded as the client
// sent it ("host:port"), so a test can tell a name resolved by the proxy from an address.
class RelayProxy {
 public:
  enum class Kind { HttpConnect, Socks5 };

  // `names` maps host names that only this proxy knows to loopback addresses.
  explicit RelayProxy(Kind kind, std::map<std::string, std::string> names = {});
  ~RelayProxy();
  RelayProxy(const RelayProxy&) = delete;
  RelayProxy& operator=(const RelayProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> targets() const;

 private:
  void accept_loop();
  void serve(int client);
  int dial(const std::string& host, std::uint16_t port) const;

  Kind kind_;
  std::map<std::string, std::string> names_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> tunnels_;
  std::vector<int> open_fds_;
};

}  // namespace taloma::test
