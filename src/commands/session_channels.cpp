/*
 * Adapts session and product channels to the auth operations. Each handler obtains a shared handle
 * to the state and returns the operation's result untouched, errors included. The summary and
 * packages channels share one loader and differ only in the JSON builder they pass to it.
 */
#include "commands/session_channels.hpp"

#include "auth/operations.hpp"
#include "auth/views.hpp"
#include "selection/selection.hpp"

namespace taloma::commands {

using nlohmann::json;

void register_session_channels(ChannelTable& table) {
  table.add("auth:getSessionSummary", auth_get_session_summary);
  table.add("auth:getSessionPackages", auth_get_session_packages);
  table.add("auth:refreshSessionSummary", auth_refresh_session_summary);
  table.add("auth:getAutoAuth", auth_get_auto_auth);
  table.add("product:list", product_list);
}

core::Result<json> auth_get_session_summary(const ChannelCall& call) {
  return auth::load_session_view(shared_state(call), auth::session_summary_json);
}

core::Result<json> auth_get_session_packages(const ChannelCall& call) {
  return auth::load_session_view(shared_state(call), auth::session_packages_json);
}

core::Result<json> auth_refresh_session_summary(const ChannelCall& call) {
  // The payload is passed on undecoded; this layer does not check its shape.
  return auth::refresh_session_summary(shared_state(call), call.payload);
}

core::Result<json> auth_get_auto_auth(const ChannelCall& call) {
  return auth::get_auto_auth(shared_state(call), call.payload);
}

// As with the two session views, whatever payload was sent is ignored.
core::Result<json> product_list(const ChannelCall& call) { return auth::list_products(shared_state(call)); }

}  // namespace taloma::commands
