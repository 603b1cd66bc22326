// The application for browser tests: the real shell, dispatcher and shared state, with the
// embedded page served over loopback HTTP under the same policy as in the webview.
//
// Prints "TALOMA_HARNESS_LISTENING <origin>" once it accepts connections. Test-only routes:
//   POST /__harness/emit {event, payload}  emits an application event to every listener
//   POST /__harness/exit                    ends the application

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "commands/ipc_invoke.hpp"
#include "core/app_error.hpp"
#include "e2e/http_backend.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "state/bridge_state.hpp"
#include "webui/shell_assets.hpp"

using namespace taloma;

int main() {
  auto backend = std::make_shared<e2e::HttpBackend>();
  if (!backend->bind()) {
    std::cerr << "page harness: cannot listen on loopback\n";
    return 2;
  }

  auto state = state::BridgeState::create();
  if (!state) {
    std::cerr << "page harness: " << core::debug_string(state.error()) << "\n";
    return 2;
  }

  shell::Builder builder;
  builder.backend(backend);
  builder.manage<state::BridgeState>(std::move(*state));
  builder.invoke_handler(commands::invoke_handler);

  shell::Context context = shell::build_application_context(webui::page_asset_provider());
  // The browser shows the page at once; the window's own visibility is not under test here.
  auto app = builder.build(std::move(context));
  if (!app) {
    std::cerr << "page harness: " << app.error().message << "\n";
    return 2;
  }

  const shell::AppHandle handle = app->handle();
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
  return app->run();
}
