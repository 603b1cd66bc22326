// The whole application for crash tests: the real `app::run` (shell, plugins, setup hook,
// dispatcher) on the browser harness's loopback HTTP backend, with the Environment read from the
// JSON file named by the only argument. Tests kill it with SIGKILL and start it again.
//
// Prints "TALOMA_HARNESS_LISTENING <origin>" before the application starts. Besides the harness's
// own routes (POST /__harness/ipc, GET /__harness/events):
//   POST /__harness/system-proxy-engine {"config": path}
//       starts `<engine> run -c <config>` as this process's child and writes the system-proxy
//       guard for it, as a connected system-proxy runtime leaves them; answers {"pid": n}.
//       Stands in for "vpn:start" in system-proxy mode.
//
// Environment file: an object whose members replace the production values: "mirror_urls" (three
// texts), "ca_bundle_path", "resource_dir" and the program paths ("ps", "gsettings", ...);
// "engine" is the engine executable that the route above starts.

#include <fcntl.h>
#include <spawn.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "app/run.hpp"
#include "core/clock.hpp"
#include "core/environment.hpp"
#include "e2e/http_backend.hpp"
#include "vpn_process/guard.hpp"

extern char** environ;

using namespace taloma;
using nlohmann::json;

namespace {

bool read_environment(const char* path, core::Environment& env, std::string& engine) {
  std::ifstream in(path);
  const json doc = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (!doc.is_object()) return false;
  std::map<std::string, std::string*> texts = {
      {"ca_bundle_path", &env.ca_bundle_path}, {"resource_dir", &env.resource_dir},
      {"osascript", &env.osascript},           {"pkexec", &env.pkexec},
      {"networksetup", &env.networksetup},     {"open_program", &env.open_program},
      {"sudo", &env.sudo},                     {"bash", &env.bash},
      {"install", &env.install},               {"visudo", &env.visudo},
      {"grep", &env.grep},                     {"rm", &env.rm},
      {"ifconfig", &env.ifconfig},             {"ps", &env.ps},
      {"gsettings", &env.gsettings},           {"route", &env.route},
      {"privileged_helper_root", &env.privileged_helper_root},
      {"sudoers_dir", &env.sudoers_dir},       {"engine", &engine},
  };
  for (const auto& [key, value] : doc.items()) {
    if (key == "mirror_urls" && value.is_array() && value.size() == env.mirror_urls.size()) {
      for (std::size_t i = 0; i < env.mirror_urls.size(); ++i) env.mirror_urls[i] = value[i].get<std::string>();
    } else if (auto it = texts.find(key); it != texts.end() && value.is_string()) {
      *it->second = value.get<std::string>();
    } else {
      std::cerr << "crash driver: unknown or mistyped environment member " << key << "\n";
      return false;
    }
  }
  return true;
}

// What a connected system-proxy runtime leaves: its engine child and the guard naming it.
void serve_system_proxy_engine(e2e::HttpBackend& backend, const std::string& engine) {
  backend.server().Post("/__harness/system-proxy-engine", [engine](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("config") || !body["config"].is_string() || engine.empty()) {
      res.status = 400;
      return;
    }
    const std::string config = body["config"].get<std::string>();
    std::vector<std::string> args = {engine, "run", "-c", config};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Like the runtime's spawn: no descriptor of the application (its sockets) goes along.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, engine.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      res.status = 500;
      return;
    }
    const vpn_process::ActiveRuntime runtime{"default", engine, config, core::now_unix_ms(),
                                             vpn_process::RuntimeKind::LocalSystemProxy};
    if (!vpn_process::write_system_proxy_guard(runtime, static_cast<std::uint32_t>(pid))) {
      res.status = 500;
      return;
    }
    res.set_content(json{{"pid", pid}}.dump(), "application/json");
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: taloma_crash_driver <environment.json>\n";
    return 2;
  }
  core::Environment env = core::production_environment();
  std::string engine;
  if (!read_environment(argv[1], env, engine)) {
    std::cerr << "crash driver: cannot read the environment file " << argv[1] << "\n";
    return 2;
  }
  auto backend = std::make_shared<e2e::HttpBackend>();
  if (!backend->bind()) {
    std::cerr << "crash driver: cannot listen on loopback\n";
    return 2;
  }
  serve_system_proxy_engine(*backend, engine);
  std::printf("TALOMA_HARNESS_LISTENING %s\n", backend->origin().c_str());
  std::fflush(stdout);
  app::run(std::move(env), std::move(backend));
}
