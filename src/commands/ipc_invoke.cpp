/*
 * Takes a shell call from raw arguments to a page reply. invoke_handler claims the call and spawns
 * a task, which decodes the body with request_from_args, runs ipc_invoke and answers through the
 * call's resolver. A body that cannot be decoded is rejected with plain text; once decoded,
 * success and failure alike resolve with an envelope.
 */
#include "commands/ipc_invoke.hpp"

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "rt/task.hpp"

namespace taloma::commands {
namespace {

std::string invalid_args(std::string_view reason) {
  return fmt::format("invalid args `request` for command `{}`: {}", kIpcInvokeCommand, reason);
}

}  // namespace

std::expected<IpcInvokeRequest, std::string> request_from_args(shell::InvokeBody body) {
  auto* args = std::get_if<nlohmann::json>(&body);
  if (!args) {
    return std::unexpected(invalid_args(fmt::format(
        "command {} expected a value for key request but the IPC call used a bytes payload", kIpcInvokeCommand)));
  }
  // Null unless the JSON is an object, so an array or a scalar gives the same text as a missing
  // key, and at() below cannot throw.
  auto* object = args->get_ptr<nlohmann::json::object_t*>();
  if (!object || !object->contains("request")) {
    return std::unexpected(invalid_args(fmt::format("command {} missing required key request", kIpcInvokeCommand)));
  }
  auto request = decode_ipc_invoke_request(std::move(object->at("request")));
  if (!request) return std::unexpected(invalid_args(request.error()));
  return request;
}

IpcInvokeResponse ipc_invoke(const shell::AppHandle& app, const shell::Window& window, state::BridgeState& state,
                             IpcInvokeRequest request) {
  return IpcInvokeResponse::from_outcome(
      dispatch_ipc(app, window, state, std::move(request.channel), std::move(request.payload)));
}

bool invoke_handler(const shell::AppHandle& app, shell::Invoke& invoke) {
  // Must stay ahead of the move: false leaves `invoke` whole for the shell, while after true its
  // body and resolver belong to the task.
  if (invoke.command != kIpcInvokeCommand) return false;
  // Calls are neither queued nor ordered: each one is a task of its own.
  rt::spawn(
      [app, call = std::move(invoke)]() mutable {
        auto request = request_from_args(std::move(call.body));
        if (!request) {
          call.resolver.reject(std::move(request.error()));
          return;
        }
        auto& state = app.state<state::BridgeState>();
        auto response = ipc_invoke(app, call.window, state, std::move(*request));
        call.resolver.resolve_json_text(response.to_json_text());
      },
      "ipc_invoke");
  return true;
}

}  // namespace taloma::commands
