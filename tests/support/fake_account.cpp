/*
 * Answers one POST route from a table of scripts keyed by the action header. Tests fill the table
 * through the answer functions, which all end in answer(), while the server's handler looks
 * scripts up; mutex_ guards the table between them. install() points a BridgeState at this server,
 * so it has to run before the code under test reads its configuration.
 */
#include "support/fake_account.hpp"

#include <stdexcept>

#include "runtime_config/runtime_config.hpp"

namespace taloma::test {

FakeAccountService::FakeAccountService() {
  server_.on("POST", kApiPath, [this](const httplib::Request& req, httplib::Response& res) {
    Answer answer;
    bool scripted = false;
    {
      // The script is copied under the lock and played after it is released. A delay therefore
      // doesn't block other requests, and a hook may itself call answer() without a deadlock.
      std::lock_guard lock(mutex_);
      auto it = answers_.find(req.get_header_value("X-User-Act"));
      if (it != answers_.end()) {
        answer = it->second;
        scripted = true;
      }
    }
    if (!scripted) {
      res.status = 404;
      res.set_content("no script for this action", "text/plain");
      return;
    }
    if (answer.delay.count() > 0) server_.pause(answer.delay);
    if (answer.before_reply) answer.before_reply();
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  });
}

void FakeAccountService::answer(const std::string& action, Answer answer) {
  std::lock_guard lock(mutex_);
  // The whole entry is replaced, including its hook, so before_reply() has to come after the
  // answer it belongs to.
  answers_[action] = std::move(answer);
}

void FakeAccountService::answer_json(const std::string& action, const nlohmann::json& body, int status) {
  Answer a;
  a.status = status;
  a.body = body.dump();
  answer(action, std::move(a));
}

void FakeAccountService::answer_success(const std::string& action, const nlohmann::json& fields) {
  nlohmann::json body = fields;
  // Set after the copy, so a "result" among the fields is overwritten.
  body["result"] = "success";
  answer_json(action, body);
}

void FakeAccountService::answer_error(const std::string& action, const std::string& code, const std::string& message) {
  answer_json(action, {{"result", "error"}, {"code", code}, {"message", message}});
}

void FakeAccountService::before_reply(const std::string& action, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  // An action without a script gets a default entry here, and then answers 200 with an empty body
  // instead of 404.
  answers_[action].before_reply = std::move(hook);
}

std::vector<RecordedRequest> FakeAccountService::requests_for(const std::string& action) const {
  std::vector<RecordedRequest> out;
  for (auto& request : server_.requests()) {
    if (request.header("X-User-Act") == action) out.push_back(std::move(request));
  }
  return out;
}

runtime_config::RemoteAppConfig FakeAccountService::config() const {
  runtime_config::RemoteAppConfig config;
  config.apiBaseUrl = server_.base_url();
  config.apiPath = kApiPath;
  config.apiUserAgent = kUserAgent;
  return config;
}

void FakeAccountService::install(state::BridgeState& state) const {
  // Throwing stops the test at its setup rather than letting it go on with another endpoint.
  if (!runtime_config::store_runtime_app_config(state, config())) {
    throw std::runtime_error("fake account service: configuration not installed");
  }
}

}  // namespace taloma::test
