#pragma once

// The composition root: assembles the application with the shell, builds the generated context
// on a thread of its own and hands the main thread to the event loop.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/context.hpp"
#include "state/bridge_state.hpp"
#include "tray/status_item/status_item.hpp"

namespace taloma::app {

// Fatal start-up texts; each is followed by ": " and the failure's debug text.
inline constexpr std::string_view kHttpClientFatal = "failed to build http client";
inline constexpr std::string_view kContextThreadFatal = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kAppBuildFatal = "error while building wevra application";
// Written alone, with a line feed.
inline constexpr std::string_view kContextPanicFatal = "the generated Wevra `Context` panicked during creation";

inline constexpr std::string_view kContextThreadName = "generated wevra context creation";
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

// Writes "<message>: <debug>" and a line feed to standard error and ends the process with 101.
[[noreturn]] void fatal_startup(std::string_view message, std::string_view debug);

// Runs `make` on a thread named kContextThreadName with an 8 MiB stack and waits for it. A thread
// that cannot be created, or a `make` that throws, ends the process with status 101.
shell::Context build_context_on_thread(const std::function<shell::Context()>& make);

// Steps 1 to 7 of the start-up on the given platform: the builder, BridgeState, the plugins, the
// hooks and handlers, the context, the build. `status_items` draws the tray (none: a recording
// backend that draws nothing). Fatal failures end the process with status 101.
shell::App build_app(std::shared_ptr<shell::Backend> backend,
                     std::shared_ptr<tray::StatusItemBackend> status_items = nullptr);

// The whole start-up; never returns: the process ends inside the event loop or on a fatal stop.
[[noreturn]] void run(core::Environment env, std::shared_ptr<shell::Backend> backend,
                      std::shared_ptr<tray::StatusItemBackend> status_items = nullptr);

// The single-instance callback, in the running instance on the main thread.
void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace taloma::app
