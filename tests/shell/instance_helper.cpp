// Runs a headless application with the single-instance plugin. The first launch writes what a
// second launch handed over to <dir>/received.json and ends; every launch that reaches its setup
// hook leaves <dir>/setup-<pid>.
#include <unistd.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/single_instance.hpp"
#include "platform/user_folders.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless.hpp"
#include "shell/plugins.hpp"

using namespace taloma::shell;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  Builder b;
  b.backend(headless::make_backend());
  b.plugin(single_instance_plugin(taloma::platform::make_unix_single_instance(taloma::platform::make_linux_user_folders()),
                                  [dir](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
    nlohmann::json j{{"args", args}, {"cwd", cwd}, {"main_thread", app.is_main_thread()}};
    std::ofstream(dir + "/received.json.tmp") << j.dump();
    std::rename((dir + "/received.json.tmp").c_str(), (dir + "/received.json").c_str());
    app.exit(0);
  }));
  b.setup([dir](const AppHandle&) -> Status {
    std::ofstream(dir + "/setup-" + std::to_string(::getpid())) << "1";
    return {};
  });
  auto app = b.build(build_application_context());
  if (!app) return 3;
  return app->run();
}
