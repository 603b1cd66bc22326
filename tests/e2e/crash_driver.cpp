// The whole application for crash tests: the real `app::run` (shell, plugins, setup hook,
// dispatcher) on the browser harness's loopback HTTP backend, with the Environment read from the
// JSON file named by the only argument. Tests kill it with SIGKILL and start it again.
//
// Prints "TALOMA_HARNESS_LISTENING <origin>" before the application starts; the page's calls go
// through the harness's own routes (POST /__harness/ipc, GET /__harness/events).
//
// Environment file: an object whose members replace the production values: "mirror_urls" (three
// texts), "ca_bundle_path", "resource_dir" and the program paths ("ps", "gsettings", ...).
// With "--status-notifier" after it, the tray is the StatusNotifierItem of the real executable
// on the session bus (else one that draws nothing).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "app/run.hpp"
#include "core/environment.hpp"
#include "e2e/http_backend.hpp"
#include "tray/status_item/sni/sni_backend.hpp"

using namespace taloma;
using nlohmann::json;

namespace {

bool read_environment(const char* path, core::Environment& env) {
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
      {"sudoers_dir", &env.sudoers_dir},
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

}  // namespace

int main(int argc, char** argv) {
  const bool status_notifier = argc == 3 && std::string(argv[2]) == "--status-notifier";
  if (argc != 2 && !status_notifier) {
    std::cerr << "usage: taloma_crash_driver <environment.json> [--status-notifier]\n";
    return 2;
  }
  core::Environment env = core::production_environment();
  if (!read_environment(argv[1], env)) {
    std::cerr << "crash driver: cannot read the environment file " << argv[1] << "\n";
    return 2;
  }
  auto backend = std::make_shared<e2e::HttpBackend>();
  if (!backend->bind()) {
    std::cerr << "crash driver: cannot listen on loopback\n";
    return 2;
  }
  std::printf("TALOMA_HARNESS_LISTENING %s\n", backend->origin().c_str());
  std::fflush(stdout);
  std::shared_ptr<tray::StatusItemBackend> status_items;
  if (status_notifier) status_items = tray::sni::make_sni_backend();
  app::run(std::move(env), std::move(backend), std::move(status_items));
}
