#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace taloma::test {

// A proxy on 127.0.0.1 that tunnels to loopback targets only: HTTP CONNECT or SOCKS5 (CONNECT
// command, no authentication or username and password). Every tunnel's requested target is
// recorded as the client sent it ("host:port"), so a test can tell a name resolved by the proxy
// from an address, and connections and bytes are counted per target, so a test can tell which
// upstream carried a request. The credential a client presents is recorded, never checked.
class RelayProxy {
 public:
  enum class Kind { HttpConnect, Socks5 };
  struct TargetCount {
    int connections = 0;      // tunnels asked for, opened or not
    std::uint64_t sent = 0;   // bytes from the client to the target
    std::uint64_t received = 0;
  };

  // `names` maps host names that only this proxy knows to loopback addresses.
  explicit RelayProxy(Kind kind, std::map<std::string, std::string> names = {});
  ~RelayProxy();
  RelayProxy(const RelayProxy&) = delete;
  RelayProxy& operator=(const RelayProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> targets() const;
  std::map<std::string, TargetCount> counts() const;
  int connections() const;  // tunnels asked for, over every target
  // "user:password" of each client that presented one (SOCKS5 subnegotiation or Proxy-Authorization).
  std::vector<std::string> credentials() const;

 private:
  void accept_loop();
  void serve(int client);
  int dial(const std::string& host, std::uint16_t port) const;
  void record(const std::string& target);
  void pump(int client, int upstream, const std::string& target);

  Kind kind_;
  std::map<std::string, std::string> names_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::map<std::string, TargetCount> counts_;
  std::vector<std::string> credentials_;
  std::vector<std::thread> tunnels_;
  std::vector<int> open_fds_;
};

}  // namespace taloma::test
