/*
 * Turns the account service's loosely typed answer into the session object that the application
 * stores, and reads summary and package fields back out of such an object.
 * normalize_login_response leads the first path: it gathers packages and rate cases, hashes them,
 * then adds the user assembled from several nested records. Unusable optional values become null
 * or an empty container, not an error; a missing email, or a missing hash when package fields are
 * read back, is what makes a result fail. The functions keep no state between calls.
 */
#include "auth/session.hpp"

#include <cmath>
#include <limits>

#include "core/encoding.hpp"
#include "core/json_read.hpp"
#include "store/json_text.hpp"

namespace taloma::auth {

using nlohmann::json;

namespace {

// The object under `key`, or nullptr when the step is missing or not an object.
const json* object_at(const json* parent, std::string_view key) {
  // Accepting a null parent lets lookups be chained: without "client_detail", the client and stats
  // records come out null with no checks in between.
  if (parent == nullptr) return nullptr;
  const json* value = core::json_get(*parent, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// The case id of one array element: the first present key decides, usable or not.
std::optional<std::string> rate_case_id(const json& element) {
  static constexpr std::string_view kIdKeys[] = {"id", "key", "case_id", "case", "dynamic_rate_case", "value"};
  // An unusable value ends the search instead of moving on to the next key: {"id": true, "key":
  // "a"} gives no id, while {"key": 7} gives "7".
  for (auto key : kIdKeys) {
    const json* value = core::json_get(element, key);
    if (value == nullptr) continue;
    std::string id;
    if (value->is_string()) {
      id = value->get<std::string>();
    } else if (value->is_number_integer() && !value->is_number_unsigned()) {
      // is_number_integer is true for unsigned values as well, so those are left to the next
      // branch, which refuses ids above the signed 64-bit maximum.
      id = std::to_string(value->get<std::int64_t>());
    } else if (value->is_number_unsigned() &&
               value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      id = std::to_string(value->get<std::uint64_t>());
    } else {
      return std::nullopt;
    }
    auto trimmed = core::trim_unicode(id);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

json user_from_records(const json& answer, std::string email) {
  const json* client_detail = object_at(&answer, "client_detail");
  const json* client = object_at(client_detail, "client");
  // The client record may also sit under a second, nested "client_detail".
  if (client == nullptr) client = object_at(client_detail, "client_detail");
  const json* stats = object_at(client_detail, "stats");
  const json* affiliate = object_at(&answer, "affiliate");

  auto field = [](const json* record, std::string_view key) -> core::JsonRef {
    return record != nullptr ? core::json_get(*record, key) : nullptr;
  };

  // The first client key that is present decides, whatever its value.
  core::JsonRef client_id = nullptr;
  bool found = false;
  if (client != nullptr) {
    for (auto key : {"client_id", "clientid", "userid", "id"}) {
      if (const json* v = core::json_get(*client, key)) {
        client_id = v;
        found = true;
        break;
      }
    }
  }
  // The affiliate's id is used only when the client record has none of the four keys. A key that
  // is present with an unusable value gives a null clientId, not the affiliate's.
  if (!found) client_id = field(affiliate, "clientid");

  const json* currency = core::json_get(answer, "currency");
  json user = json::object();
  user["email"] = std::move(email);
  user["name"] = optional_text(core::json_string(core::json_get(answer, "name")));
  user["clientId"] = normalize_api_number(client_id, true);
  // Text is refused for this balance but accepted for the counts and the affiliate values: "12.50"
  // gives null here and 12.5 as the affiliate balance.
  user["balance"] = normalize_api_number(core::json_get(answer, "balance"), false);
  user["currency"] = currency != nullptr && currency->is_string() ? *currency : json(nullptr);
  user["numDueInvoices"] = normalize_api_number(field(stats, "numdueinvoices"), true);
  user["numOverdueInvoices"] = normalize_api_number(field(stats, "numoverdueinvoices"), true);
  user["numActiveTickets"] = normalize_api_number(field(stats, "numactivetickets"), true);
  user["affiliateId"] = normalize_api_number(field(affiliate, "id"), true);
  user["affiliateBalance"] = normalize_api_number(field(affiliate, "balance"), true);
  user["affiliateVisitors"] = normalize_api_number(field(affiliate, "visitors"), true);
  return user;
}

}  // namespace

json normalize_api_number(core::JsonRef value, bool text_accepted) {
  if (value == nullptr) return nullptr;
  std::optional<double> number;
  if (value->is_number()) {
    number = value->get<double>();
  } else if (value->is_string() && text_accepted) {
    number = core::parse_decimal_float(core::trim_unicode(value->get_ref<const std::string&>()));
  }
  // NaN and the infinities are dropped because JSON has no way to write them.
  if (!number || !std::isfinite(*number)) return nullptr;
  // Whole values become JSON integers: 5.0 and an accepted "5" both give 5, while 2.5 stays a
  // float. The conversion saturates because casting a double outside the 64-bit range is
  // undefined.
  if (std::trunc(*number) == *number) return json(core::saturating_i64(*number));
  return json(*number);
}

void merge_json_object(json& target, const json& source) {
  if (!source.is_object()) return;
  if (!target.is_object()) target = json::object();
  // A shallow merge in which the source wins: {"a": 1} with {"a": 2, "b": 3} gives {"a": 2, "b":
  // 3}. A nested object under the same key is replaced whole.
  for (const auto& [key, value] : source.items()) target[key] = value;
}

json normalize_dynamic_rate_case(core::JsonRef value) {
  json result = json::object();
  if (value == nullptr) return result;
  if (value->is_string()) {
    auto text = core::trim_unicode(value->get_ref<const std::string&>());
    if (text.empty()) return result;
    // A text holding JSON came from the account service like the rest of the answer. Its top
    // level becomes the session's "dynamicRateCases", one level down, so it gets one level less
    // than the reader allows: the stored session must read back.
    core::JsonReadOptions options;
    options.max_bytes = core::kJsonAnswerMaxBytes;
    options.max_depth = core::kJsonMaxDepth - 1;
    auto parsed = core::read_json(text, options);
    if (!parsed) return result;
    // The parsed value takes the same path as a direct one. It may be a string again, but each
    // round removes a layer of quoting, so the recursion ends.
    return normalize_dynamic_rate_case(&*parsed);
  }
  if (value->is_array()) {
    for (const auto& element : *value) {
      if (!element.is_object()) continue;
      // On a repeated id the later element replaces the earlier one; elements without a usable id
      // are left out.
      if (auto id = rate_case_id(element)) result[*id] = element;
    }
    return result;
  }
  if (value->is_object()) {
    for (const auto& [key, entry] : value->items()) {
      // These keys are wrappers whose content is lifted to this level: {"cases": {"x": {}}, "y":
      // "Night"} gives "x" as an empty object and "y" as {"name": "Night"}.
      if (key == "cases" || key == "dynamic_rate_case") {
        merge_json_object(result, normalize_dynamic_rate_case(&entry));
      } else if (key == "server_timezone" || key == "timezone") {
        // Skipped by name, since a timezone text would otherwise reach the last branch and become
        // a case.
        continue;
      } else if (entry.is_object()) {
        result[key] = entry;
      } else if (auto label = core::json_string(&entry)) {
        result[key] = json{{"name", *label}};
      }
    }
  }
  return result;  // null, booleans and numbers give no cases
}

json collect_dynamic_rate_cases(core::JsonRef top, const json& packages) {
  // The top-level cases come first and the packages follow in order, so for the same id the last
  // package that names it wins.
  json result = normalize_dynamic_rate_case(top);
  if (!packages.is_array()) return result;
  for (const auto& package : packages) {
    if (!package.is_object()) continue;
    merge_json_object(result, normalize_dynamic_rate_case(core::json_get(package, "dynamic_rate_case")));
  }
  return result;
}

json purchasable_products_value(core::JsonRef value) {
  // Null records that no list was sent, which differs from an empty list; clone_json_array turns
  // both into an empty array.
  return value != nullptr && value->is_array() ? *value : json(nullptr);
}

json clone_json_array(core::JsonRef value) {
  return value != nullptr && value->is_array() ? *value : json::array();
}

std::string packages_hash(const json& dynamic_rate_cases, const json& packages,
                          const std::optional<std::string>& server_timezone) {
  // The user and the answer's time are left out, so a new balance alone does not change the hash.
  // A different order of packages does, because arrays keep their order.
  const json hashed = {{"dynamicRateCases", dynamic_rate_cases},
                       {"packages", packages},
                       {"serverTimezone", optional_text(server_timezone)}};
  auto text = store::write_json_value_compact(hashed);
  // Parsed answers are valid UTF-8, so the fallback is never taken for them.
  const std::string bytes = text ? *text : hashed.dump(-1, ' ', false, json::error_handler_t::replace);
  return core::md5_hex(core::as_bytes(bytes));
}

core::Result<json> normalize_login_response(const json& answer) {
  auto email = core::json_string(core::json_get(answer, "email"));
  if (!email) return core::app_error("API_INVALID_RESPONSE", "Login response is missing email", json(nullptr));

  json packages = clone_json_array(core::json_get(answer, "package"));
  const json* purchasable = object_at(&answer, "purchasable_products");
  core::JsonRef products = purchasable != nullptr ? core::json_get(*purchasable, "products") : nullptr;
  // The rate cases and the hash both read the packages, so they have to be computed before the
  // packages are moved into the session.
  json rate_cases = collect_dynamic_rate_cases(core::json_get(answer, "dynamic_rate_case"), packages);
  auto timezone = core::json_string(core::json_get(answer, "server_timezone"));
  std::string hash = packages_hash(rate_cases, packages, timezone);

  json session = json::object();
  session["user"] = user_from_records(answer, std::move(*email));
  session["packages"] = std::move(packages);
  session["purchasableProducts"] = purchasable_products_value(products);
  session["dynamicRateCases"] = std::move(rate_cases);
  session["serverTimezone"] = optional_text(timezone);
  session["packagesHash"] = std::move(hash);
  session["responseAt"] = normalize_api_number(core::json_get(answer, "response_at"), true);
  return session;
}

std::optional<json> user_summary_json(const json& user) {
  auto email = core::json_string(core::json_get(user, "email"));
  if (!email) return std::nullopt;
  const json* currency = core::json_get(user, "currency");
  json out = json::object();
  out["email"] = std::move(*email);
  out["name"] = optional_text(core::json_string(core::json_get(user, "name")));
  out["balance"] = normalize_api_number(core::json_get(user, "balance"), false);
  out["currency"] = currency != nullptr && currency->is_string() ? *currency : json(nullptr);
  // The same number rules are applied again on reading, so a field that is missing or of another
  // type in the given user still comes out as a number or null.
  for (auto key : {"clientId", "numDueInvoices", "numOverdueInvoices", "numActiveTickets", "affiliateId",
                   "affiliateBalance", "affiliateVisitors"}) {
    out[key] = normalize_api_number(core::json_get(user, key), true);
  }
  return out;
}

std::optional<SessionPackagesFields> session_packages_fields(const json& session) {
  auto hash = core::json_string(core::json_get(session, "packagesHash"));
  if (!hash) return std::nullopt;
  SessionPackagesFields fields;
  fields.packages = clone_json_array(core::json_get(session, "packages"));
  // The packages' own cases are merged over the stored ones again.
  fields.dynamicRateCases = collect_dynamic_rate_cases(core::json_get(session, "dynamicRateCases"), fields.packages);
  fields.serverTimezone = core::json_string(core::json_get(session, "serverTimezone"));
  // The hash is the stored one, not computed anew from the fields gathered here.
  fields.packagesHash = std::move(*hash);
  const json* response_at = core::json_get(session, "responseAt");
  fields.responseAt = response_at != nullptr ? *response_at : json(nullptr);
  return fields;
}

}  // namespace taloma::auth
