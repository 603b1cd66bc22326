#pragma once

// The one record of a signed-in account, built from the account service's "login" answer, and
// the readers that re-render a stored session for the page. Every record here is a JSON value;
// nlohmann::json keeps object keys in ascending byte order, which is the order they are written in.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/json_util.hpp"

namespace taloma::auth {

// The package side of a stored session.
struct SessionPackagesFields {
  nlohmann::json packages = nlohmann::json::array();
  nlohmann::json dynamicRateCases = nlohmann::json::object();
  std::optional<std::string> serverTimezone;
  std::string packagesHash;
  nlohmann::json responseAt = nullptr;  // copied whatever its type
};

// The success object of "login" as a LoginSession; API_INVALID_RESPONSE "Login response is
// missing email" when the answer has no usable e-mail.
core::Result<nlohmann::json> normalize_login_response(const nlohmann::json& answer);

// A finite number (or, when text is accepted, a trimmed decimal text) as a JSON integer when it is
// whole (saturated to the signed 64-bit range) or a JSON float; null for everything else.
nlohmann::json normalize_api_number(core::JsonRef value, bool text_accepted);

// The top-level rate cases with every package's own ones merged over them, in package order.
nlohmann::json collect_dynamic_rate_cases(core::JsonRef top, const nlohmann::json& packages);
// One "dynamic_rate_case" value in any accepted layout, flattened to {id: case object}.
nlohmann::json normalize_dynamic_rate_case(core::JsonRef value);
// Every entry of `source` into `target`, replacing what `target` held under the same key.
void merge_json_object(nlohmann::json& target, const nlohmann::json& source);

// A copy when the value is an array, else null.
nlohmann::json purchasable_products_value(core::JsonRef value);
// A copy when the value is an array, else an empty array.
nlohmann::json clone_json_array(core::JsonRef value);

// A stored SessionUser re-rendered for the page; none without a usable "email".
std::optional<nlohmann::json> user_summary_json(const nlohmann::json& user);
// None when the session holds no non-blank "packagesHash" (or is not an object).
std::optional<SessionPackagesFields> session_packages_fields(const nlohmann::json& session);

// Lower-case hexadecimal MD5 of the compact form of
// {"dynamicRateCases", "packages", "serverTimezone"}.
std::string packages_hash(const nlohmann::json& dynamic_rate_cases, const nlohmann::json& packages,
                          const std::optional<std::string>& server_timezone);

}  // namespace taloma::auth
