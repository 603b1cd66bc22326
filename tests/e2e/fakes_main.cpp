// The outside world of the browser tests, in a process of its own so that it outlives restarts
// of the application: the fake account service, a configuration mirror whose document points at
// it, and the test CA that both present. Everything listens on 127.0.0.1 only.
//
// Prints "TALOMA_FAKES_LISTENING <control origin> <CA file> <mirror URL>" once ready. The control
// routes (plain HTTP, loopback):
//   POST /account/answer {action, body, status?, delayMs?}  scripts the answer to one action
//   GET  /account/requests                         every request so far: [{action, headers, body}]
//   POST /account/clear                            forgets the recorded requests
//   POST /mirror {status?, document?, delayMs?}    the mirror's status, document and delay (status
//                                                  200 with no document restores the default one)
//   POST /mirror {patch}                           the default document with these members replaced
//   GET  /mirror/requests                          {count} of mirror fetches so far
//   POST /checker {files?, traces?, lookups?, ipv6?, probeDelayMs?}
//                                                  what the checker's services answer: the lists
//                                                  by file name (JSON), trace texts by name under
//                                                  /trace/, lookups by address under /ip/, the IPv6
//                                                  lookup; probes under /probe/ answer 204
//   GET  /checker/requests                         the paths the checker's services were asked for
//   GET  /logo/<name>                              a small picture, for the lists' logos
//   POST /engine {knobs?}                          from now on the mirror serves the stand-in engine
//                                                  and the region templates (a copy of the test
//                                                  template with one mixed inbound on a free port
//                                                  and these fake-sing-box knobs), their checksums
//                                                  in the document
//   POST /discord {dir}                            a Discord peer listening at <dir>/discord-ipc-0
//   GET  /discord/commands                         the commands (opcode 1) it received, in order
//   POST /exit                                     ends the process

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "support/fake_account.hpp"
#include "support/fake_discord.hpp"
#include "support/fake_sing_box.hpp"
#include "support/loopback.hpp"
#include "support/sample_session.hpp"
#include "support/test_pki.hpp"

using namespace taloma;
using nlohmann::json;

namespace {

constexpr const char* kMirrorPath = "/mirror/app-config.json";
constexpr const char* kRegionKeys[] = {"mainland-china", "russia", "iran", "other"};

// What the mirror serves of the engine: empty bodies until a test asks for a working engine.
struct EngineFiles {
  std::string engine;
  std::string region_template;
};

std::string sha_of(const std::string& bytes) {
  return bytes.empty() ? std::string(64, '0') : core::sha256_hex(core::as_bytes(bytes));
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test template as a system-proxy engine wants it: a mixed inbound on a port of its own
// choosing, so that runs side by side never meet on the default one.
std::string region_template_bytes(const json& knobs) {
  json tmpl = test::sample_region_template(TALOMA_SOURCE_DIR);
  tmpl["inbounds"] = json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}});
  if (knobs.is_object() && !knobs.empty()) tmpl["x-fake-sing-box"] = knobs;
  return tmpl.dump(2);
}

// The avatar service's picture for every address: a 16 by 16 PNG.
constexpr std::string_view kAvatarPng{
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x10\x00\x00\x00\x10\x08\x02\x00\x00\x00\x90\x91\x68\x36\x00\x00\x00\x31\x49\x44\x41\x54\x78\xda\x63\xd0\xb0\x89\x22\x09\x31\x0c\x9c\x86\x5f\xd7\x96\x12\xab\x01\xa8\x14\x19\x51\x5b\x03\x9a\x6a\x4c\x3d\xf4\x77\x12\x39\xa1\x44\x6c\x3c\xb8\x35\x9d\xc0\x83\x86\x95\x06\x00\x9b\x85\x18\xcf\x5a\xee\x70\x37\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    106};

// Every address in it is loopback: the account service, the avatar picture, and 404 paths of the
// mirror's own server for everything the tests do not script (lookups, pictures).
json default_document(const test::FakeAccountService& account, const test::LoopbackServer& mirror,
                      const EngineFiles& files) {
  const std::string https_sha = std::string(64, '0');
  const std::string engine_sha = sha_of(files.engine);
  const json engine_size = files.engine.empty() ? json(1) : json(files.engine.size());
  const std::string template_sha = sha_of(files.region_template);
  json templates = json::object();
  for (const char* key : kRegionKeys) {
    templates[key] = {{"url", mirror.url(std::string("/dl/") + key + ".json")}, {"sha256", template_sha}};
  }
  return json{
      {"homePageUrl", mirror.url("/home/")},
      {"apiBaseUrl", account.config().apiBaseUrl},
      {"apiPath", test::FakeAccountService::kApiPath},
      {"apiUserAgent", test::FakeAccountService::kUserAgent},
      {"logUpUrl", mirror.url("/signup")},
      {"resetPasswordUrl", mirror.url("/reset")},
      {"affiliatesUrlPrefix", mirror.url("/aff?id=")},
      {"singboxBinaries",
       {{"darwin-x64", {{"url", mirror.url("/dl/sing-box")}, {"sha256", engine_sha}, {"sizeBytes", engine_size}}},
        {"linux-x64", {{"url", mirror.url("/dl/sing-box")}, {"sha256", engine_sha}, {"sizeBytes", engine_size}}}}},
      {"singboxTemplates", templates},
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
  EngineFiles files;
  // Null: the default document of the moment; else what the test set, or its patch.
  json mirror_document;
  json mirror_patch = json::object();
  std::size_t mirror_fetches = 0;
  std::unique_ptr<test::FakeDiscordPeer> discord;

  mirror.on("GET", "/dl/sing-box", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    if (files.engine.empty()) {
      res.status = 404;
      return;
    }
    res.set_content(files.engine, "application/octet-stream");
  });
  for (const char* key : kRegionKeys) {
    mirror.on("GET", std::string("/dl/") + key + ".json", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      if (files.region_template.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(files.region_template, "application/json");
    });
  }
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
    json document = mirror_document;
    if (document.is_null()) {
      document = default_document(account, mirror, files);
      document.merge_patch(mirror_patch);
    }
    res.set_content(mirror_status == 200 ? document.dump() : "unavailable", "application/json");
  });

  json checker = json::object();
  json checker_paths = json::array();
  auto checker_answer = [&](const std::string& section, const std::string& key, httplib::Response& res,
                            const char* content_type) {
    std::lock_guard lock(mutex);
    const json* found = nullptr;
    if (checker.contains(section)) {
      const json& table = checker[section];
      if (key.empty() ? !table.is_null() : (table.is_object() && table.contains(key))) {
        found = key.empty() ? &table : &table[key];
      }
    }
    if (found == nullptr) {
      res.status = 404;
      return;
    }
    res.set_content(found->is_string() ? found->get<std::string>() : found->dump(), content_type);
  };
  auto record_checker = [&](const httplib::Request& req) {
    std::lock_guard lock(mutex);
    checker_paths.push_back(req.path);
  };
  auto tail_of = [](const std::string& path, std::string_view prefix) { return path.substr(prefix.size()); };
  mirror.on("GET", "/checker/*", [&](const httplib::Request& req, httplib::Response& res) {
    record_checker(req);
    checker_answer("files", tail_of(req.path, "/checker/"), res, "application/json");
  });
  mirror.on("GET", "/trace/*", [&](const httplib::Request& req, httplib::Response& res) {
    record_checker(req);
    checker_answer("traces", tail_of(req.path, "/trace/"), res, "text/plain");
  });
  mirror.on("GET", "/ip/*", [&](const httplib::Request& req, httplib::Response& res) {
    record_checker(req);
    checker_answer("lookups", tail_of(req.path, "/ip/"), res, "application/json");
  });
  mirror.on("GET", "/ipv6", [&](const httplib::Request& req, httplib::Response& res) {
    record_checker(req);
    checker_answer("ipv6", "", res, "application/json");
  });
  mirror.on("GET", "/probe/*", [&](const httplib::Request& req, httplib::Response& res) {
    record_checker(req);
    int delay_ms = 0;
    {
      std::lock_guard lock(mutex);
      delay_ms = checker.value("probeDelayMs", 0);
    }
    if (delay_ms > 0) mirror.pause(std::chrono::milliseconds(delay_ms));
    res.status = 204;
  });

  mirror.on("GET", "/avatar", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kAvatarPng), "image/png");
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
    test::FakeAccountService::Answer answer;
    answer.status = body.value("status", 200);
    answer.body = body["body"].dump();
    answer.delay = std::chrono::milliseconds(body.value("delayMs", 0));
    account.answer(body["action"].get<std::string>(), std::move(answer));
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
    mirror_document = body.contains("document") ? body["document"] : json();
    mirror_patch = body.contains("patch") && body["patch"].is_object() ? body["patch"] : json::object();
    res.set_content("{}", "application/json");
  });
  control.Post("/engine", [&](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      return;
    }
    std::string engine = read_bytes(test::fake_sing_box_path());
    if (engine.empty()) {
      res.status = 500;
      return;
    }
    std::lock_guard lock(mutex);
    files.engine = std::move(engine);
    files.region_template = region_template_bytes(body.value("knobs", json::object()));
    res.set_content("{}", "application/json");
  });
  control.Post("/discord", [&](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("dir") || !body["dir"].is_string()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mutex);
    discord.reset();
    discord = std::make_unique<test::FakeDiscordPeer>(std::filesystem::path(body["dir"].get<std::string>()) /
                                                      "discord-ipc-0");
    res.set_content("{}", "application/json");
  });
  control.Get("/discord/commands", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    json out = json::array();
    if (discord) {
      for (auto& command : discord->commands()) out.push_back(std::move(command));
    }
    res.set_content(out.dump(), "application/json");
  });
  control.Get("/mirror/requests", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.set_content(json{{"count", mirror_fetches}}.dump(), "application/json");
  });
  control.Post("/checker", [&](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mutex);
    checker = body;
    checker_paths = json::array();
    res.set_content("{}", "application/json");
  });
  control.Get("/checker/requests", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.set_content(checker_paths.dump(), "application/json");
  });
  control.Get(R"(/logo/([a-z0-9-]+)\.svg)", [](const httplib::Request& req, httplib::Response& res) {
    // A letter-free tile whose colour depends on the name, so the screenshots tell them apart.
    const std::size_t hue = std::hash<std::string>{}(req.matches[1].str()) % 360;
    res.set_content("<svg xmlns='http://www.w3.org/2000/svg' width='24' height='24'>"
                    "<rect width='24' height='24' rx='5' fill='hsl(" +
                        std::to_string(hue) +
                        ",70%,55%)'/><circle cx='12' cy='12' r='5' fill='white'/></svg>",
                    "image/svg+xml");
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
  discord.reset();
  return 0;
}
