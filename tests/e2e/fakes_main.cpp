// The outside world of the browser tests, in a process of its own so that it outlives restarts
// of the application: the fake account service, a configuration mirror whose document points at
// it, and the test CA that both present. Everything listens on 127.0.0.1 only.
//
// Prints "TALOMA_FAKES_LISTENING <control origin> <CA file> <mirror URL>" once ready. The control
// routes (plain HTTP, loopback):
//   POST /account/answer {action, body, status?}  scripts the answer to one action
//   GET  /account/requests                         every request so far: [{action, headers, body}]
//   POST /account/clear                            forgets the recorded requests
//   POST /mirror {status?, document?, delayMs?}    the mirror's status, document and delay (status
//                                                  200 with no document restores the default one)
//   GET  /mirror/requests                          {count} of mirror fetches so far
//   POST /exit                                     ends the process

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/fake_account.hpp"
#include "support/loopback.hpp"
#include "support/test_pki.hpp"

using namespace taloma;
using nlohmann::json;

namespace {

constexpr const char* kMirrorPath = "/mirror/app-config.json";

// Every address in it is loopback: the account service, and 404 paths of the mirror's own
// server for everything the tests do not script (downloads, lookups, pictures).
json default_document(const test::FakeAccountService& account, const test::LoopbackServer& mirror) {
  const std::string https_sha = std::string(64, '0');
  return json{
      {"homePageUrl", mirror.url("/home/")},
      {"apiBaseUrl", account.config().apiBaseUrl},
      {"apiPath", test::FakeAccountService::kApiPath},
      {"apiUserAgent", test::FakeAccountService::kUserAgent},
      {"logUpUrl", mirror.url("/signup")},
      {"resetPasswordUrl", mirror.url("/reset")},
      {"affiliatesUrlPrefix", mirror.url("/aff?id=")},
      {"singboxBinaries",
       {{"darwin-x64", {{"url", mirror.url("/dl/sing-box")}, {"sha256", https_sha}, {"sizeBytes", 1}}},
        {"linux-x64", {{"url", mirror.url("/dl/sing-box")}, {"sha256", https_sha}, {"sizeBytes", 1}}}}},
      {"singboxTemplates",
       {{"cn", {{"url", mirror.url("/dl/cn.json")}, {"sha256", https_sha}}},
        {"ru", {{"url", mirror.url("/dl/ru.json")}, {"sha256", https_sha}}},
        {"ir", {{"url", mirror.url("/dl/ir.json")}, {"sha256", https_sha}}},
        {"other", {{"url", mirror.url("/dl/other.json")}, {"sha256", https_sha}}}}},
      {"tagPictureDownloadPrefix", mirror.url("/tags/")},
      {"avatarDownloadPrefix", mirror.url("/avatar")},
      {"latencyTestUrl", mirror.url("/generate_204")},
      {"checkerJsonPrefix", mirror.url("/checker/")},
      {"checkerIpLookupUrlPrefix", mirror.url("/ip/")},
      {"checkerIpv6LookupUrl", mirror.url("/ipv6")},
      {"publicIpLookupUrl", mirror.url("/me")},
      {"discordApplicationId", ""},
  };
}

json headers_json(const httplib::Headers& headers) {
  json out = json::object();
  for (const auto& [name, value] : headers) {
    if (!out.contains(name)) out[name] = value;
  }
  return out;
}

}  // namespace

int main() {
  const test::Pki& pki = test::test_pki();
  test::FakeAccountService account;
  test::LoopbackServer mirror(test::Scheme::Https);

  std::mutex mutex;
  int mirror_status = 200;
  int mirror_delay_ms = 0;
  json mirror_document = default_document(account, mirror);
  std::size_t mirror_fetches = 0;
  mirror.on("GET", kMirrorPath, [&](const httplib::Request&, httplib::Response& res) {
    int delay_ms = 0;
    {
      std::lock_guard lock(mutex);
      delay_ms = mirror_delay_ms;
    }
    if (delay_ms > 0) mirror.pause(std::chrono::milliseconds(delay_ms));
    std::lock_guard lock(mutex);
    ++mirror_fetches;
    res.status = mirror_status;
    res.set_content(mirror_status == 200 ? mirror_document.dump() : "unavailable", "application/json");
  });

  httplib::Server control;
  std::condition_variable exit_cv;
  bool exiting = false;

  control.Post("/account/answer", [&](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("action") || !body["action"].is_string() || !body.contains("body")) {
      res.status = 400;
      return;
    }
    account.answer_json(body["action"].get<std::string>(), body["body"], body.value("status", 200));
    res.set_content("{}", "application/json");
  });
  control.Get("/account/requests", [&](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& request : account.requests()) {
      out.push_back({{"action", request.header("X-User-Act")}, {"headers", headers_json(request.headers)},
                     {"body", request.body}});
    }
    res.set_content(out.dump(), "application/json");
  });
  control.Post("/account/clear", [&](const httplib::Request&, httplib::Response& res) {
    account.clear_requests();
    res.set_content("{}", "application/json");
  });
  control.Post("/mirror", [&](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mutex);
    mirror_status = body.value("status", 200);
    mirror_delay_ms = body.value("delayMs", 0);
    mirror_document = body.contains("document") ? body["document"] : default_document(account, mirror);
    res.set_content("{}", "application/json");
  });
  control.Get("/mirror/requests", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.set_content(json{{"count", mirror_fetches}}.dump(), "application/json");
  });
  control.Post("/exit", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
    {
      std::lock_guard lock(mutex);
      exiting = true;
    }
    exit_cv.notify_all();
  });

  const int port = control.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "e2e fakes: cannot listen on loopback\n";
    return 2;
  }
  std::thread listener([&] { control.listen_after_bind(); });
  std::printf("TALOMA_FAKES_LISTENING http://127.0.0.1:%d %s %s\n", port, pki.ca_pem_path.c_str(),
              mirror.url(kMirrorPath).c_str());
  std::fflush(stdout);

  {
    std::unique_lock lock(mutex);
    exit_cv.wait(lock, [&] { return exiting; });
  }
  control.stop();
  listener.join();
  return 0;
}
