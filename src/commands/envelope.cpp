/*
 * Converts between the page's JSON messages and typed requests and replies. Incoming values go
 * through decode_struct, which matches them against a fixed field list and yields pointers into
 * the value; small decoders then copy or move the fields into their own type. On the way out,
 * from_outcome turns a handler's result into a response and to_json_text writes it as text.
 * Handler payload errors are wrapped as VALIDATION_ERROR, while the outer request reports its
 * error as plain text.
 */
#include "commands/envelope.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/json_depth.hpp"

namespace taloma::commands {
namespace {

using nlohmann::json;

// The shortest text that reads back as the same double, laid out as the page's serialiser
// reports floats in its messages: "1.0", "0.001", "1e20", "1.5e-7".
std::string float_text(double d) {
  // These cases leave early because the digit search needs a finite, nonzero value: NaN, for one,
  // never equals what is read back.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";

  char buf[64];
  // Precision grows until the text reads back as the same double: 0.1 stops at once with "1e-01",
  // while 1.5 needs one more digit. Seventeen significant digits suffice for any double, so the
  // loop ends through the break.
  for (int prec = 0; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string_view text(buf);
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  auto e_pos = text.find('e');
  // The exponent is signed and zero-padded; atoi reads "-07" as -7 and "+20" as 20.
  int exp10 = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  std::string digits;
  for (char c : text.substr(0, e_pos))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // For 1234.5 the digits are 12345 and exp10 is 3, which gives length 5, kk 4 and k -1.
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;      // position of the decimal point from the first digit
  const int k = kk - length;     // value = digits x 10^k
  // Whole numbers of up to 16 digits: 1200 has digits 12, kk 4 and k 2, so two zeros and ".0"
  // follow. 1e15 is still written out, while 1e16 has kk 17 and takes the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12345 with kk 4 becomes 1234.5.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.001 kk is -2, so two zeros go before the digit. The last value of this kind is around
    // 0.00001 with kk -4; 0.000001 has kk -5 and is written as 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    // kk - 1 is exp10 again. A lone digit gets no point, as in 1e20; longer digits get one after
    // the first, as in 1.5e-7.
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// A text quoted with the escapes of a debug dump: \" \\ \n \r \t \0, control characters as \u{..}.
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned type, bytes from 0x80 up could be negative and would pass the control
    // character test below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
          // C1 control characters are not printable either.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          // Other bytes are copied as they are, which keeps multi-byte UTF-8 text intact.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

enum class FieldKind { String, Bool, OptionalString, Any };

// One entry of a field list. Its position is the index at which decode_struct returns the value
// and, for a payload sent as an array, the position of the element.
struct Field {
  std::string_view key;
  FieldKind kind;
  bool has_default;  // an absent field takes its default instead of failing
};

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_value_text(value), expected);
}

// Returns the error text, or nothing when the value fits.
std::optional<std::string> check_field(const Field& field, const json& value) {
  switch (field.kind) {
    case FieldKind::String:
      if (!value.is_string()) return invalid_type(value, "a string");
      return std::nullopt;
    case FieldKind::Bool:
      if (!value.is_boolean()) return invalid_type(value, "a boolean");
      return std::nullopt;
    case FieldKind::OptionalString:
      // A null that was sent passes here and is left for the decoder to read as no value.
      if (!value.is_null() && !value.is_string()) return invalid_type(value, "a string");
      return std::nullopt;
    case FieldKind::Any:
      return std::nullopt;
  }
  return std::nullopt;
}

// The value of each field inside the decoded value, null where the field was absent. Pointing
// rather than copying lets the request hand its payload on by moving.
template <class Json>
using Decoded = std::vector<Json*>;

// Json is deduced as const or non-const, so the outer request can be moved out of while handler
// payloads stay read-only. The returned pointers last only as long as the value does. Unknown
// object keys are ignored, but surplus array elements are an error.
template <class Json>
std::expected<Decoded<Json>, std::string> decode_struct(Json& value, std::string_view name,
                                                        std::span<const Field> fields) {
  Decoded<Json> out(fields.size(), nullptr);
  if (value.is_object()) {
    // The value keeps no key order, so the fields are checked in the order the page's bridge
    // writes them, the type's own, and the first wrong one speaks (not the first in sorted order).
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = value.find(fields[i].key);
      if (it == value.end()) continue;
      if (auto err = check_field(fields[i], *it)) return std::unexpected(*err);
      out[i] = &*it;
    }
    // Absent fields are reported only once those present have passed their type checks:
    // {"applicationId": 5} complains about the integer, not about the missing activityJson.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!out[i] && !fields[i].has_default) return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
    }
    return out;
  }
  if (value.is_array()) {
    const std::size_t n = fields.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i < value.size()) {
        if (auto err = check_field(fields[i], value[i])) return std::unexpected(*err);
        out[i] = &value[i];
      } else if (!fields[i].has_default) {
        // For a presence payload of ["1"] the loop stops at i = 1 and reports "invalid length 1,
        // expected struct DiscordSyncPresencePayload with 2 elements".
        return std::unexpected(
            fmt::format("invalid length {}, expected struct {} with {} element{}", i, name, n, n == 1 ? "" : "s"));
      }
    }
    if (value.size() > n) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return out;
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
}

core::AppError payload_error(const std::string& text) {
  return core::make_app_error("VALIDATION_ERROR", fmt::format("invalid request payload: {}", text));
}

// The order in these lists fixes the indices the decoders use, here [0] for channel and [1] for
// payload, so reordering a list means changing its decoder too.
constexpr Field kRequestFields[] = {{"channel", FieldKind::String, false}, {"payload", FieldKind::Any, true}};
constexpr Field kOpenExternalFields[] = {{"url", FieldKind::String, false}};
constexpr Field kVpnStartFields[] = {{"automatic", FieldKind::Bool, true}};
constexpr Field kDiscordFields[] = {{"applicationId", FieldKind::String, false},
                                    {"activityJson", FieldKind::String, false}};
constexpr Field kLoginIdentityFields[] = {{"email", FieldKind::OptionalString, true}};

std::string dump_compact(const json& value) {
  // Writing walks the whole value: one deeper than any reader allows did not come through one,
  // and is written as null rather than walked.
  if (core::json_deeper_than(value, core::kJsonWriteMaxDepth)) return "null";
  // Replacing invalid UTF-8 keeps the envelope writable whatever a handler put into it.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string unexpected_value_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Values above the signed 64-bit maximum are held as unsigned, so each kind is read as its own
    // type; 18446744073709551615 read as signed would print as -1.
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string:
      return "string " + quoted_text(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
  }
  return "null";
}

std::expected<IpcInvokeRequest, std::string> decode_ipc_invoke_request(json value) {
  auto decoded = decode_struct(value, "IpcInvokeRequest", kRequestFields);
  if (!decoded) return std::unexpected(decoded.error());
  IpcInvokeRequest request;
  // channel has no default, so its pointer is set once decoding succeeds. Moving is possible
  // because value belongs to this function.
  request.channel = std::move((*decoded)[0]->get_ref<std::string&>());
  if ((*decoded)[1]) request.payload = std::move(*(*decoded)[1]);
  return request;
}

IpcInvokeResponse IpcInvokeResponse::from_outcome(core::Result<json> outcome) {
  IpcInvokeResponse response;
  if (outcome) {
    response.ok = true;
    response.data = std::move(*outcome);
  } else {
    response.ok = false;
    response.error = std::move(outcome.error());
  }
  return response;
}

std::string IpcInvokeResponse::to_json_text() const {
  // Writing the envelope by hand fixes the key order as ok, data, error, and a response without an
  // error still carries that key as null.
  std::string out = ok ? R"({"ok":true,"data":)" : R"({"ok":false,"data":)";
  out += dump_compact(data);
  out += R"(,"error":)";
  out += error ? core::app_error_to_json(*error).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
               : std::string("null");
  out += '}';
  return out;
}

core::Result<AppOpenExternalPayload> decode_open_external_payload(const json& payload) {
  auto decoded = decode_struct(payload, "AppOpenExternalPayload", kOpenExternalFields);
  if (!decoded) return std::unexpected(payload_error(decoded.error()));
  return AppOpenExternalPayload{(*decoded)[0]->get<std::string>()};
}

core::Result<VpnStartPayload> decode_vpn_start_payload(const json& payload) {
  auto decoded = decode_struct(payload, "VpnStartPayload", kVpnStartFields);
  if (!decoded) return std::unexpected(payload_error(decoded.error()));
  VpnStartPayload out;
  // When automatic was not sent, the payload type's own initial value stands.
  if ((*decoded)[0]) out.automatic = (*decoded)[0]->get<bool>();
  return out;
}

core::Result<DiscordSyncPresencePayload> decode_discord_presence_payload(const json& payload) {
  auto decoded = decode_struct(payload, "DiscordSyncPresencePayload", kDiscordFields);
  if (!decoded) return std::unexpected(payload_error(decoded.error()));
  return DiscordSyncPresencePayload{(*decoded)[0]->get<std::string>(), (*decoded)[1]->get<std::string>()};
}

core::Result<AuthSetLoginIdentityPayload> decode_login_identity_payload(const json& payload) {
  auto decoded = decode_struct(payload, "AuthSetLoginIdentityPayload", kLoginIdentityFields);
  if (!decoded) return std::unexpected(payload_error(decoded.error()));
  AuthSetLoginIdentityPayload out;
  // Absent and null both leave email unset, so a caller cannot tell them apart.
  if ((*decoded)[0] && (*decoded)[0]->is_string()) out.email = (*decoded)[0]->get<std::string>();
  return out;
}

// The wrapper refers into the payload without copying it, because std::expected cannot hold a
// plain reference; it must not outlive the payload.
core::Result<std::reference_wrapper<const json::object_t>> require_payload_object(const json& payload) {
  if (!payload.is_object()) return core::app_error("VALIDATION_ERROR", "payload is required");
  return std::cref(payload.get_ref<const json::object_t&>());
}

}  // namespace taloma::commands
