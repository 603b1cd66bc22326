/*
 * Handlers behind the auth channel names, each turning a ChannelCall into a JSON reply or an
 * AppError. Login, signup, logout and password reset pass the shared state to the auth operations.
 * The login identity pair works on the store cache instead, reading through a store job and
 * writing through a save or a forget task. An error from a called operation is moved out
 * unchanged, so the page sees the code and message of the layer that failed.
 */
#include "commands/account_channels.hpp"

#include <fmt/format.h>

#include "auth/hooks.hpp"
#include "auth/operations.hpp"
#include "commands/envelope.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"
#include "rt/store_task.hpp"
#include "selection/selection.hpp"
#include "store/store_tasks.hpp"

namespace taloma::commands {

using nlohmann::json;

namespace {

// Built on first use and then kept, so later log calls only take a reference.
const std::string& commands_target() {
  static const std::string target = log::module_target("commands");
  return target;
}

std::shared_ptr<store::StoreCache> cache_of(const ChannelCall& call) {
  return selection::store_cache_handle(shared_state(call));
}

}  // namespace

void register_account_channels(ChannelTable& table) {
  table.add("auth:login", auth_login);
  table.add("auth:signup", auth_signup);
  table.add("auth:logout", auth_logout);
  table.add("auth:getLoginIdentity", auth_get_login_identity);
  table.add("auth:setLoginIdentity", auth_set_login_identity);
  table.add("auth:requestPasswordReset", auth_request_password_reset);
}

core::Result<json> auth_login(const ChannelCall& call) {
  auto session = auth::login(shared_state(call), call.payload);
  if (!session) return std::unexpected(std::move(session.error()));
  // The session already exists here, so a tray refresh that cannot be scheduled is logged and the
  // login still succeeds.
  if (auto refreshed = call.state.links().schedule_tray_refresh(); !refreshed) {
    log::warn(commands_target(), "[tray] Failed to refresh after login: {}", core::debug_string(refreshed.error()));
  }
  return session;
}

core::Result<json> auth_signup(const ChannelCall& call) { return auth::signup(shared_state(call), call.payload); }

core::Result<json> auth_logout(const ChannelCall& call) { return auth::logout(shared_state(call)); }

core::Result<json> auth_get_login_identity(const ChannelCall& call) {
  auto cache = cache_of(call);
  // The lambda carries its own copy of the handle rather than a reference to the local one.
  auto email = rt::run_store_task<std::optional<std::string>>([cache] { return store::load_login_identity_job(*cache); });
  if (!email) return std::unexpected(std::move(email.error()));
  return json{{"email", core::optional_string_json(*email)}};
}

core::Result<json> auth_set_login_identity(const ChannelCall& call) {
  auto decoded = decode_login_identity_payload(call.payload);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto cache = cache_of(call);
  // An absent email and an explicit null both arrive as an empty optional, so {} and {"email":
  // null} each clear the stored identity.
  if (!decoded->email) {
    if (auto forgotten = store::forget_login_identity_task(cache); !forgotten) {
      return std::unexpected(std::move(forgotten.error()));
    }
    return json{{"email", nullptr}};
  }
  // Trimming comes before both checks: blanks alone are refused rather than taken as a request to
  // forget, and the limit counts the bytes left after trimming. The trimmed text is also what is
  // saved and returned.
  const std::string email(core::trim_unicode(*decoded->email));
  if (email.empty()) return core::app_error("VALIDATION_ERROR", "email must be a string or null");
  if (email.size() > store::kLoginEmailMaxBytes) {
    return core::app_error("VALIDATION_ERROR",
                           fmt::format("email must be at most {} bytes", store::kLoginEmailMaxBytes));
  }
  if (auto saved = store::save_login_identity_task(cache, email); !saved) return std::unexpected(std::move(saved.error()));
  return json{{"email", email}};
}

core::Result<json> auth_request_password_reset(const ChannelCall& call) {
  return auth::request_password_reset(shared_state(call), call.payload);
}

}  // namespace taloma::commands
