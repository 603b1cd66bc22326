#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/app_links.hpp"
#include "app/provisions.hpp"
#include "app/run_events.hpp"
#include "app/setup.hpp"
#include "app/vpn_wiring.hpp"
#include "commands/ipc_invoke.hpp"
#include "core/app_error.hpp"
#include "core/exit.hpp"
#include "platform/login_item.hpp"
#include "platform/network_fingerprint.hpp"
#include "platform/single_instance.hpp"
#include "platform/system_proxy.hpp"
#include "platform/user_folders.hpp"
#include "runtime/vpn_operations.hpp"
#include "selection/selection.hpp"
#include "shell/plugins.hpp"
#include "tray/app_menu.hpp"
#include "tray/status_item/recording_backend.hpp"
#include "tray/traffic_title.hpp"
#include "tray/tray_events.hpp"
#include "webui/shell_assets.hpp"
#include "vpn_pause/pause.hpp"
#include "window/main_window.hpp"

namespace taloma::app {
namespace {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string_view os_error_kind(int code) {
  switch (code) {
    case EAGAIN: return "WouldBlock";
    case ENOMEM: return "OutOfMemory";
    case EPERM: return "PermissionDenied";
    case EINVAL: return "InvalidInput";
    default: return "Uncategorized";
  }
}

std::string os_error_debug(int code) {
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, os_error_kind(code),
                     debug_quoted(std::strerror(code)));
}

std::string shell_error_debug(const shell::ShellError& error) {
  return fmt::format("ShellError {{ message: {} }}", debug_quoted(error.message));
}

struct ContextJob {
  const std::function<shell::Context()>* make = nullptr;
  std::optional<shell::Context> context;
  std::optional<std::string> panic;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // The system keeps at most 15 bytes of a thread's name.
  std::string os_name(kContextThreadName.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), os_name.c_str());
  try {
    job->context.emplace((*job->make)());
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown exception";
  }
  return nullptr;
}

}  // namespace

void fatal_startup(std::string_view message, std::string_view debug) {
  std::string text = fmt::format("{}: {}\n", message, debug);
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  core::exit_process(101);
}

shell::Context build_context_on_thread(const std::function<shell::Context()>& make) {
  ContextJob job;
  job.make = &make;
  pthread_attr_t attr;
  pthread_t thread{};
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
    if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) fatal_startup(kContextThreadFatal, os_error_debug(rc));
  pthread_join(thread, nullptr);
  if (job.panic) {
    std::string text = fmt::format("thread '{}' panicked: {}\n{}\n", kContextThreadName, *job.panic, kContextPanicFatal);
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    core::exit_process(101);
  }
  return std::move(*job.context);
}

void on_second_instance(const shell::AppHandle& app, std::vector<std::string>, std::string) {
  // Brings the main window forward through the main window lifecycle once it exists; the
  // arguments and the folder are never used.
  window::restore_main_window(app);
}

shell::App build_app(std::shared_ptr<shell::Backend> backend,
                     std::shared_ptr<tray::StatusItemBackend> status_items) {
  // 1. The builder with the shell's defaults, on this platform.
  shell::Builder builder;
  builder.backend(std::move(backend));

  // 2. The application menu.
  builder.menu(tray::build_app_menu);

  // 3. The shared state; building its HTTP client is the only way it can fail.
  // Its links reach the tray, the VPN stop and the pause once the application is built.
  auto links = std::make_shared<ShellAppLinks>();
  auto state = state::BridgeState::create(links, domain_provisions());
  if (!state) fatal_startup(kHttpClientFatal, core::debug_string(state.error()));
  auto login_item = (*state)->provided<platform::LoginItem>();
  // The system proxy the state was provided with: read by the connectivity checker and the
  // start-up recovery too.
  if (auto proxy = (*state)->provided<platform::SystemProxy>()) builder.manage<platform::SystemProxy>(std::move(proxy));
  builder.manage<state::BridgeState>(std::move(*state));
  // The status items, drawn by this platform's backend; the headless shell only records them.
  if (!status_items) status_items = std::make_shared<tray::RecordingStatusItemBackend>();
  builder.manage<tray::TrayRegistry>(std::make_shared<tray::TrayRegistry>(status_items));
  // What the tray's menu starts: the VPN toggle, the pause and the orderly exit.
  auto actions = std::make_shared<tray::TrayActions>();
  actions->run_vpn_toggle = [](const shell::AppHandle& handle) {
    const auto shared = handle.try_state<state::BridgeState>();
    return runtime::run_vpn_operation(shared, shared->shared_client, runtime::VpnOperation::Toggle);
  };
  actions->pause_vpn = [](const shell::AppHandle& handle, std::uint64_t minutes) {
    vpn_pause::pause_vpn(handle.try_state<state::BridgeState>(), minutes);
  };
  actions->begin_graceful_exit = begin_graceful_exit;
  builder.manage<tray::TrayActions>(std::move(actions));
  // What the orderly exit stops on its way out, read by the run-event handler.
  builder.manage<ExitServices>(std::make_shared<ExitServices>(application_exit_services()));

  // 4. Plugins, in this order.
  //    The platform facilities behind them are this system's backends.
  auto folders = platform::default_user_folders();
  builder.plugin(shell::launch_at_login_plugin(std::move(login_item)));
  builder.plugin(shell::single_instance_plugin(platform::make_unix_single_instance(folders), on_second_instance));
  builder.plugin(shell::window_state_plugin(folders, shell::WindowStateConfig{}));
  builder.plugin(shell::logging_plugin(shell::LoggingConfig{}));

  // 5. Setup hook, then the menu-event and window-event handlers, then the invoke handler.
  builder.setup(setup_app);
  builder.on_menu_event(tray::handle_menu_event);
  builder.on_window_event(window::on_window_event);
  builder.invoke_handler(commands::invoke_handler);

  // 6. The generated context, on its own thread.
  auto context = build_context_on_thread([] { return shell::build_application_context(webui::page_asset_provider()); });

  // 7. The application.
  auto app = builder.build(std::move(context));
  if (!app) fatal_startup(kAppBuildFatal, shell_error_debug(app.error()));
  links->attach(app->handle());
  status_items->attach(app->handle());
  return std::move(*app);
}

void run(core::Environment env, std::shared_ptr<shell::Backend> backend,
         std::shared_ptr<tray::StatusItemBackend> status_items) {
  core::set_environment(std::make_shared<const core::Environment>(std::move(env)));
  shell::App app = build_app(std::move(backend), std::move(status_items));
  // 8. The event loop owns this thread until the exit; the run-event handler decides each exit
  //    request and runs the orderly exit.
  int code = app.run(on_run_event);
  core::exit_process(code);
}

}  // namespace taloma::app
