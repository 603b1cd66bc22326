/*
 * Carries out the account requests: payload checks, the call to the account service, then the
 * local consequences, with JSON or an error as the result. login and refresh_session_summary ask
 * the service first and then wait for the VPN operation lock; logout takes the lock straight away.
 * login and logout also raise the busy flag for as long as they hold the lock. The store is the
 * shared ground between them: the saved credentials tell login whether the tunnel belongs to
 * another account, and tell a refresh whether its answer is still wanted.
 */
#include "auth/operations.hpp"

#include <sys/wait.h>

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "api/client.hpp"
#include "auth/hooks.hpp"
#include "auth/operation_flag_guard.hpp"
#include "auth/session.hpp"
#include "auth/views.hpp"
#include "core/command.hpp"
#include "core/environment.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"
#include "core/url/url.hpp"
#include "selection/selection.hpp"
#include "store/store_tasks.hpp"

namespace taloma::auth {

using nlohmann::json;

namespace {

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid; initialisation of a local static is thread-safe.
const std::string& auth_target() {
  static const std::string target = log::module_target("auth");
  return target;
}

std::unexpected<core::AppError> validation(std::string_view message) {
  return core::app_error("VALIDATION_ERROR", message);
}

// The shared payload check, with its error exactly as the dispatcher's decoders give it.
core::Result<const json*> payload_object(const json& payload) {
  // Null, arrays and plain values are refused here, so the field lookups that follow work on an
  // object. The pointer returned on success refers to the caller's payload and must not outlive
  // it.
  if (!payload.is_object()) return core::app_error("VALIDATION_ERROR", "payload is required");
  return &payload;
}

// A JSON string that is not blank, trimmed.
core::Result<std::string> trimmed_field(const json& payload, std::string_view key, std::string_view message) {
  auto text = core::json_string(core::json_get(payload, key));
  // One message covers a missing key, another type and blank text, so a blank email already ends
  // here and not in validate_email.
  if (!text) return validation(message);
  return std::move(*text);
}

// A JSON string, exactly as sent.
core::Result<std::string> raw_field(const json& payload, std::string_view key, std::string_view message) {
  const json* value = core::json_get(payload, key);
  if (value == nullptr || !value->is_string()) return validation(message);
  // Not trimmed, because spaces around a password belong to it. A blank one passes here and is
  // refused by validate_password.
  return value->get<std::string>();
}

// A JSON integer written without fraction that fits the signed 64-bit range.
std::optional<std::int64_t> json_integer(core::JsonRef value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and
  // reading one above 9223372036854775807 as signed would turn it negative. Parsed JSON holds 42
  // as unsigned and -42 as signed; 42.0 is a float and gives nothing.
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// Pairs the owning state handle with the address of its storeCache member, so the cache needs no
// owner of its own.
store::StoreCacheHandle cache_of(const StateHandle& state) { return store::StoreCacheHandle(state, &state->storeCache); }

// The launcher hands the link to the browser and returns; a hung one is not waited for longer.
constexpr std::uint32_t kOpenExternalTimeoutSecs = 10;

// A wait status packs either an exit code or a signal number, so each macro test has to come
// before the value is read. An exit with code 3 gives "launcher exited with status 3".
std::string launcher_failure(int status) {
  if (WIFEXITED(status)) return fmt::format("launcher exited with status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("launcher was killed by signal {}", WTERMSIG(status));
  return "launcher ended abnormally";
}

}  // namespace

core::Status validate_email(std::string_view email) {
  // The limit is the store's own constant and counts the bytes of the text as passed in, not its
  // characters. The only test of shape is the "@"; whether the address exists is left to the
  // service.
  if (core::trim_unicode(email).empty() || email.find('@') == std::string_view::npos ||
      email.size() > store::kLoginEmailMaxBytes) {
    return validation("Invalid email format");
  }
  return {};
}

core::Status validate_password(std::string_view password) {
  // Counts UTF-8 bytes, not characters: "  abc  " leaves 3 and fails, while three two-byte letters
  // make 6 and pass. Trimming serves this test alone; the callers send and store the password as
  // typed.
  if (core::trim_unicode(password).size() < 6) return validation("Password must be at least 6 characters");
  return {};
}

// login and refresh_session_summary both sign in through here, so they get the same session shape.
// An answer that the normaliser rejects counts as a failed sign-in.
core::Result<json> api_login(const StateHandle& state, const std::string& email, const std::string& password) {
  api::ApiRequest request;
  request.state = state;
  request.action = "login";
  request.email = email;
  request.password = password;
  auto answer = api::call_api(std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return normalize_login_response(*answer);
}

// The returned guard owns the lock. The caller must keep it in a named variable until its last
// change of state, since dropping it releases the lock.
core::Result<rt::AsyncLock::Guard> acquire_vpn_operation(state::BridgeState& state) {
  auto guard = state.vpnOperationLock.lock();
  // Only a request that is being dropped gets here; nobody reads its reply.
  if (!guard) return core::app_error("INTERNAL_ERROR", "VPN operation wait was cancelled", json(nullptr));
  return std::move(*guard);
}

core::Status open_external_url(std::string_view text) {
  // Checked before any process is started; the text that the validator returns, not the caller's,
  // is what the launcher receives.
  auto url = url::validate_https_url(text);
  if (!url) return std::unexpected(std::move(url.error()));
  core::Command command(core::environment().open_program);
#if defined(__APPLE__)
  // Marks the end of the options, so the argument after it is read as the thing to open.
  command.args.emplace_back("--");
#endif
  command.args.push_back(*url);
  // The launcher gets no input and its output is dropped, which leaves its wait status as the
  // source of the failure text.
  command.stdin_null = true;
  command.discard_output = true;
  // Copied now because the command is moved into the runner, while the error text below still
  // needs the program's name.
  const std::string program = command.program;
  auto ran = core::run_command_with_timeout(std::move(command), kOpenExternalTimeoutSecs);
  // A failed start and a timeout are not told apart here, so the reason names both.
  if (!ran) {
    return core::app_error(
        "INTERNAL_ERROR", "Failed to open external URL",
        json{{"reason", fmt::format("{} could not be started or did not exit within {} s", program,
                                    kOpenExternalTimeoutSecs)}});
  }
  if (!core::exited_with(*ran, 0)) {
    return core::app_error("INTERNAL_ERROR", "Failed to open external URL", json{{"reason", launcher_failure(ran->status)}});
  }
  return {};
}

core::Result<json> login(const StateHandle& state, const json& payload) {
  if (auto object = payload_object(payload); !object) return std::unexpected(object.error());
  // The checks run in a fixed order and stop at the first failure, so with several bad fields the
  // earliest one decides the message.
  auto email = trimmed_field(payload, "email", "email must be a string");
  if (!email) return std::unexpected(email.error());
  auto password = raw_field(payload, "password", "password must be a string");
  if (!password) return std::unexpected(password.error());
  if (auto ok = validate_email(*email); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_password(*password); !ok) return std::unexpected(ok.error());

  // The service is asked before the lock, so a slow service never holds up VPN operations.
  auto session = api_login(state, *email, *password);
  if (!session) return std::unexpected(std::move(session.error()));

  auto lock = acquire_vpn_operation(*state);
  if (!lock) return std::unexpected(lock.error());
  // Declared after the lock so that it is released first.
  OperationFlagGuard busy(state->vpnOperationInProgress, state->links());

  auto cache = cache_of(state);
  // Read under the lock, so another operation that holds it cannot switch the account between this
  // comparison and the save below.
  auto remembered = store::load_saved_credentials_task(cache);
  if (!remembered) return std::unexpected(std::move(remembered.error()));
  // The comparison is exact. Signing in again with the same email leaves the tunnel running, while
  // a difference in letter case alone counts as another account.
  if (!*remembered || **remembered != *email) {
    // Another account (or none): the tunnel and its configuration belong to the old one.
    state->links().cancel_pause_and_refresh_tray(*state);
    // The stop comes before the removal and the save. If it fails, the sign-in ends with the old
    // configuration and the stored login left as they were.
    if (auto stopped = state->links().stop_vpn(*state); !stopped) return std::unexpected(std::move(stopped.error()));
    if (auto removed = remove_session_config_task(); !removed) return std::unexpected(std::move(removed.error()));
  }
  if (auto saved = store::save_login_task(cache, *email, *password, *session); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // The login is already stored at this point, so a tray failure is logged and the sign-in still
  // succeeds.
  if (auto updated = update_tray_package_nodes(*state, *session); !updated) {
    log::warn(auth_target(), "[tray] Failed to update cached login nodes after login: {}",
              core::debug_string(updated.error()));
  }
  return std::move(*session);
}

core::Result<json> signup(const StateHandle& state, const json& payload) {
  if (auto object = payload_object(payload); !object) return std::unexpected(object.error());
  auto email = trimmed_field(payload, "email", "email must be a string");
  if (!email) return std::unexpected(email.error());
  auto password = raw_field(payload, "password", "password must be a string");
  if (!password) return std::unexpected(password.error());
  auto first = trimmed_field(payload, "firstName", "firstName must be a string");
  if (!first) return std::unexpected(first.error());
  auto last = trimmed_field(payload, "lastName", "lastName must be a string");
  if (!last) return std::unexpected(last.error());
  if (auto ok = validate_email(*email); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_password(*password); !ok) return std::unexpected(ok.error());

  api::ApiRequest request;
  request.state = state;
  request.action = "signup";
  request.email = *email;
  request.password = *password;
  // The names travel as extra headers, beside the email and password fields of the request.
  request.extra_headers = {{"X-User-Firstname", *first}, {"X-User-Lastname", *last}};
  auto answer = api::call_api_with_headers(std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));

  // The service has accepted the sign-up by now, so odd fields in its answer do not fail it: a
  // missing, fractional or out-of-range id becomes null, and a missing email is replaced by the
  // one that was sent.
  auto client_id = json_integer(core::json_get(*answer, "client_id"));
  auto answered_email = core::json_string(core::json_get(*answer, "email"));
  return json{{"clientId", client_id ? json(*client_id) : json(nullptr)},
              {"email", answered_email ? *answered_email : *email}};
}

core::Result<json> logout(const StateHandle& state) {
  auto lock = acquire_vpn_operation(*state);
  if (!lock) return std::unexpected(lock.error());
  OperationFlagGuard busy(state->vpnOperationInProgress, state->links());

  // Every step runs; the outcomes are weighed at the end.
  state->links().cancel_pause_and_refresh_tray(*state);
  const core::Status stop = state->links().stop_vpn(*state);
  // The stop's outcome is passed on because an engine that did not stop may still be using its
  // configuration.
  const core::Status config = remove_session_config_on_logout_task(stop.has_value());
  auto cache = cache_of(state);
  // The password and the login cache are cleared whatever the stop returned, so a tunnel that will
  // not stop does not keep the account signed in.
  const core::Status password = store::forget_saved_password_task(cache);
  const core::Status login_cache = store::clear_login_cache_task(cache);
  const core::Status tray = update_tray_package_nodes(*state, std::nullopt);
  if (auto refreshed = state->links().schedule_tray_refresh(); !refreshed) {
    log::warn(auth_target(), "[tray] Failed to refresh after logout: {}", core::debug_string(refreshed.error()));
  }

  // The order of this list is the order of reporting. A clean-up failure outranks a failed stop,
  // which is then just logged: when the stop and the login cache both fail, the caller gets the
  // cache error. A stop that failed alone is returned after the loop.
  for (const core::Status* cleanup : {&password, &config, &login_cache, &tray}) {
    if (cleanup->has_value()) continue;
    if (!stop) {
      log::warn(auth_target(), "[vpn] Runtime stop also failed while logout cleanup failed: {}",
                core::debug_string(stop.error()));
    }
    return std::unexpected(cleanup->error());
  }
  if (!stop) return std::unexpected(stop.error());
  return json{{"ok", true}};
}

core::Result<json> refresh_session_summary(const StateHandle& state, const json& payload) {
  bool check_runtime = false;
  // A null payload means no options and leaves the runtime check off; any other non-object is
  // refused.
  if (!payload.is_null()) {
    if (!payload.is_object()) return validation("payload must be an object");
    if (const json* check = core::json_get(payload, "checkRuntimeConfigChange")) {
      if (!check->is_boolean()) return validation("checkRuntimeConfigChange must be a boolean value");
      check_runtime = check->get<bool>();
    }
  }
  // A snapshot from before the request. The store is compared with it again under the lock, before
  // anything is saved.
  auto credentials = api::require_stored_credentials(state);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  auto cache = cache_of(state);
  // The old session only feeds the node comparison; one that cannot be read is replaced below.
  auto previous = store::load_login_cache_task(cache);
  if (!previous) {
    log::warn(auth_target(), "[auth] Stored session unreadable, refreshing over it: {}",
              core::debug_string(previous.error()));
    // A present but empty value stands for "no old session", so the comparison below can read it
    // without another error check and simply finds no old nodes.
    previous = std::optional<json>{};
  }
  auto session = api_login(state, credentials->email, credentials->password);
  if (!session) return std::unexpected(std::move(session.error()));

  // No busy flag is raised, unlike in login and logout: a refresh neither stops the tunnel nor
  // removes its configuration.
  auto lock = acquire_vpn_operation(*state);
  if (!lock) return std::unexpected(lock.error());

  // A sign-out or another sign-in may have finished while the service answered: it wins.
  const auto changed = [] { return core::app_error("AUTH_REAUTH_REQUIRED", "Session changed while refreshing", json(nullptr)); };
  auto email = store::load_saved_credentials_task(cache);
  if (!email) return std::unexpected(std::move(email.error()));
  if (!*email || **email != credentials->email) return changed();
  auto password = store::load_saved_password_task(cache);
  if (!password) return std::unexpected(std::move(password.error()));
  // The same email with another password ends the refresh too, because saving would put the older
  // password back over the newer one.
  if (!*password || **password != credentials->password) return changed();

  if (auto saved = store::save_login_task(cache, credentials->email, credentials->password, *session); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // The new session is already stored when this fails, so an error from here does not mean that
  // the store is unchanged.
  if (auto updated = update_tray_package_nodes(*state, *session); !updated) {
    return std::unexpected(std::move(updated.error()));
  }

  bool runtime_config_changed = false;
  // Without an active runtime there is no running configuration to be out of date, so the flag
  // stays false and the selection is not loaded.
  if (check_runtime && state->runtimeActive.load()) {
    auto selection = selection::load_selection_task(cache);
    if (!selection) {
      log::warn(auth_target(), "[auth] Node comparison failed during session refresh: {}",
                core::debug_string(selection.error()));
    } else {
      std::optional<NodeList> old_nodes;
      if (*previous) old_nodes = product_package_nodes(**previous, selection->productSid);
      auto new_nodes = product_package_nodes(*session, selection->productSid);
      // A verdict needs both lists. When there was no old session, or either lookup gives no list,
      // the flag stays false, which then means "no difference known".
      if (old_nodes && new_nodes) runtime_config_changed = node_lists_differ(*old_nodes, *new_nodes);
    }
  }

  // Built last, so a session without a user summary is reported as an error after it has been
  // stored.
  auto view = session_summary_json(*session);
  if (!view) return core::app_error("API_INVALID_RESPONSE", "Refreshed session is missing user summary", json(nullptr));
  (*view)["runtimeConfigChanged"] = runtime_config_changed;
  return std::move(*view);
}

core::Result<json> get_auto_auth(const StateHandle& state, const json& payload) {
  if (auto object = payload_object(payload); !object) return std::unexpected(object.error());
  std::optional<std::string> redirect_path;
  if (const json* value = core::json_get(payload, "redirectPath")) {
    if (!core::json_str(value)) return validation("redirectPath cannot be empty");
    redirect_path = value->get<std::string>();  // sent as given
  }
  // Opening is the default, and a value of another type is refused instead of being read as true
  // or false.
  bool open = true;
  if (const json* value = core::json_get(payload, "openExternal")) {
    if (!value->is_boolean()) return validation("openExternal must be a boolean value");
    open = value->get<bool>();
  }
  auto credentials = api::require_stored_credentials(state);
  if (!credentials) return std::unexpected(std::move(credentials.error()));

  api::ApiRequest request;
  request.state = state;
  request.action = "getautoauth";
  request.email = credentials->email;
  request.password = credentials->password;
  request.redirect_path = std::move(redirect_path);
  auto answer = api::call_api(std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));

  auto invalid = [](std::string_view message) { return core::app_error("API_INVALID_RESPONSE", message, json(nullptr)); };
  // Unlike in signup, the id is required, as are the token and the link. All three are checked
  // before the browser is started, so an incomplete answer opens nothing.
  auto client_id = json_integer(core::json_get(*answer, "client_id"));
  if (!client_id) return invalid("Invalid autoauth client id");
  auto token = core::json_string(core::json_get(*answer, "access_token"));
  if (!token) return invalid("Invalid autoauth access token");
  auto link = core::json_string(core::json_get(*answer, "autoauth_url"));
  if (!link) return invalid("Invalid autoauth URL");
  auto answered_path = core::json_string(core::json_get(*answer, "redirect_path"));

  json reply = {{"accessToken", *token},
                {"autoauthUrl", *link},
                {"clientId", *client_id},
                {"redirectPath", answered_path ? json(*answered_path) : json(nullptr)}};
  // The reply is complete before the launcher runs and is returned even when that fails, so the
  // caller still gets the link.
  if (open) {
    if (auto opened = open_external_url(*link); !opened) {
      log::warn(auth_target(), "[auth] Failed to open external autoauth URL: {}", core::debug_string(opened.error()));
    }
  }
  return reply;
}

core::Result<json> request_password_reset(const StateHandle& state, const json& payload) {
  if (auto object = payload_object(payload); !object) return std::unexpected(object.error());
  auto email = trimmed_field(payload, "email", "email must be a string");
  if (!email) return std::unexpected(email.error());
  if (auto ok = validate_email(*email); !ok) return std::unexpected(ok.error());
  api::ApiRequest request;
  request.state = state;
  request.action = "resetpassword";
  request.email = std::move(*email);
  auto answer = api::call_api(std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The content of the answer is not looked at; a call that succeeded is enough.
  return json{{"ok", true}};
}

core::Result<json> list_products(const StateHandle& state) {
  api::ApiRequest request;
  request.state = state;
  request.action = "getproducts";
  auto answer = api::call_api(std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Text is not accepted as a count, so "12" gives 0, as do a missing value and 2.5, while 12.0
  // gives 12.
  json total = normalize_api_number(core::json_get(*answer, "totalresults"), false);
  // A missing or non-array product list becomes an empty array, so the reply has the same shape
  // either way.
  return json{{"products", clone_json_array(core::json_get(*answer, "products"))},
              {"totalresults", total.is_number_integer() ? total : json(0)}};
}

}  // namespace taloma::auth
