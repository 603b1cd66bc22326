// The application for browser tests, assembled as `run` assembles it (app::build_app) on the
// loopback HTTP backend: the embedded page under the same policy as in the webview, the real
// shell, dispatcher, setup hook and shared state.
//
//   taloma_page_harness <mirror URL> <CA file> <opener program>
//
// The Environment takes the fakes' mirror (all three slots), trusts their CA and opens links
// with the given program; HOME, XDG and TMPDIR come from the caller, which keeps them in a
// temporary folder and may start the harness again on the same HOME. Prints
// "TALOMA_HARNESS_LISTENING <origin>" once it accepts connections. Test-only routes:
//   POST /__harness/emit {event, payload}  emits an application event to every listener
//   POST /__harness/exit                    asks the application to quit (the orderly exit)

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/run.hpp"
#include "app/run_events.hpp"
#include "core/environment.hpp"
#include "e2e/http_backend.hpp"
#include "e2e/loopback_environment.hpp"
#include "shell/app.hpp"

using namespace taloma;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: taloma_page_harness <mirror URL> <CA file> <opener program>\n";
    return 2;
  }
  auto backend = std::make_shared<e2e::HttpBackend>();
  if (!backend->bind()) {
    std::cerr << "page harness: cannot listen on loopback\n";
    return 2;
  }
  core::set_environment(std::make_shared<const core::Environment>(e2e::loopback_environment(argv[1], argv[2], argv[3])));

  shell::App app = app::build_app(backend);
  const shell::AppHandle handle = app.handle();
  backend->server().Post("/__harness/emit", [handle](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("event") || !body["event"].is_string()) {
      res.status = 400;
      return;
    }
    const auto status = handle.emit(body["event"].get<std::string>(), body.value("payload", nlohmann::json()));
    res.status = status ? 200 : 500;
    res.set_content(status ? "{}" : status.error().message, "application/json");
  });
  backend->server().Post("/__harness/exit", [handle](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
    handle.exit(0);
  });

  std::printf("TALOMA_HARNESS_LISTENING %s\n", backend->origin().c_str());
  std::fflush(stdout);
  const int code = app.run(app::on_run_event);
  std::fflush(nullptr);
  // As in `run`: runtime threads may still be about; no static destructor should race them.
  std::_Exit(code);
}
