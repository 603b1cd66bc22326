#pragma once

// A stand-in for the account service on the loopback HTTPS kit. Every request is recorded (headers
// and body); answers are scripted per action, the "X-User-Act" header, with a status, a body and
// an optional delay. An action without a script answers 404.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime_config/record.hpp"
#include "state/bridge_state.hpp"
#include "support/loopback.hpp"

namespace taloma::test {

class FakeAccountService {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::function<void()> before_reply;  // runs on the server thread before the answer leaves
  };

  static constexpr const char* kApiPath = "/client/api";
  static constexpr const char* kUserAgent = "TalomaTest/1.0";

  FakeAccountService();

  // Replaces the script of `action`.
  void answer(const std::string& action, Answer answer);
  void answer_json(const std::string& action, const nlohmann::json& body, int status = 200);
  // {"result": "success"} merged with `fields`.
  void answer_success(const std::string& action, const nlohmann::json& fields = nlohmann::json::object());
  // {"result": "error", "code": code, "message": message}.
  void answer_error(const std::string& action, const std::string& code, const std::string& message);
  // Runs `hook` before the answer of `action` leaves (the script stays).
  void before_reply(const std::string& action, std::function<void()> hook);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests_for(const std::string& action) const;
  void clear_requests() { server_.clear_requests(); }

  // A configuration whose endpoint is this service ("apiBaseUrl" + kApiPath).
  runtime_config::RemoteAppConfig config() const;
  std::string endpoint() const { return server_.url(kApiPath); }
  // Installs config() as the configuration of this run.
  void install(state::BridgeState& state) const;

  LoopbackServer& server() { return server_; }

 private:
  LoopbackServer server_{Scheme::Https};
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
};

}  // namespace taloma::test
