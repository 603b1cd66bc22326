/*
 * Builds errors and renders them in two forms: a debug text for logs, appended piece by piece to
 * one string, and an ordered JSON object for the page. Both forms share one nesting limit but
 * apply it differently. The text shortens just the containers that lie too deep, while the JSON
 * form gives up the whole of the details.
 */
#include "core/app_error.hpp"

#include <fmt/format.h>

#include "core/json_depth.hpp"

namespace taloma::core {
namespace {

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  // Unsigned, because bytes from 0x80 up would be negative in a signed char and count as control
  // characters. This way UTF-8 sequences pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append(fmt::format("\\u{{{:x}}}", c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// `depth` counts the containers around `v`; past the writers' bound a container is only named,
// so no value handed over unbounded can run the stack out.
void append_debug(std::string& out, const nlohmann::json& v, std::size_t depth = 0) {
  // Only containers are cut off; a scalar at the same depth is still written. The outermost
  // container has depth 0, so exactly kJsonWriteMaxDepth levels are expanded.
  if (v.is_structured() && depth >= kJsonWriteMaxDepth) {
    out.append(v.is_array() ? "Array [..]" : "Object {..}");
    return;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out.append("Null"); break;
    case nlohmann::json::value_t::boolean: out.append(v.get<bool>() ? "Bool(true)" : "Bool(false)"); break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // The library dumps NaN and infinities as null, so these read Number(null).
    case nlohmann::json::value_t::number_float: out.append("Number(").append(v.dump()).append(")"); break;
    case nlohmann::json::value_t::string:
      out.append("String(");
      append_quoted(out, v.get_ref<const std::string&>());
      out.append(")");
      break;
    case nlohmann::json::value_t::array: {
      out.append("Array [");
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.append(", ");
        first = false;
        append_debug(out, item, depth + 1);
      }
      out.append("]");
      break;
    }
    case nlohmann::json::value_t::object: {
      out.append("Object {");
      bool first = true;
      // nlohmann::json keeps its keys sorted, so equal objects give equal text whatever order they
      // were filled in.
      for (const auto& [key, item] : v.items()) {
        if (!first) out.append(", ");
        first = false;
        append_quoted(out, key);
        out.append(": ");
        append_debug(out, item, depth + 1);
      }
      out.append("}");
      break;
    }
    case nlohmann::json::value_t::binary: out.append("Null"); break;
  }
}

}  // namespace

AppError make_app_error(std::string_view code, std::string_view message, std::optional<nlohmann::json> details) {
  return AppError{std::string(code), std::string(message), std::move(details)};
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string json_debug_string(const nlohmann::json& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

std::string debug_string(const AppError& error) {
  std::string out = "AppError { code: ";
  append_quoted(out, error.code);
  out.append(", message: ");
  append_quoted(out, error.message);
  out.append(", details: ");
  // Absent details read None, a present JSON null reads Some(Null), so the log keeps the two
  // apart.
  if (error.details) {
    out.append("Some(");
    append_debug(out, *error.details);
    out.append(")");
  } else {
    out.append("None");
  }
  out.append(" }");
  return out;
}

nlohmann::ordered_json app_error_to_json(const AppError& error) {
  // Insertion order is kept here; the plain json type would sort "details" between "code" and
  // "message".
  nlohmann::ordered_json out;
  out["code"] = error.code;
  out["message"] = error.message;
  // Converting walks the whole value: one deeper than any reader allows is written as null.
  if (error.details) {
    out["details"] = core::json_deeper_than(*error.details, kJsonWriteMaxDepth) ? nlohmann::ordered_json(nullptr)
                                                                                : nlohmann::ordered_json(*error.details);
  }
  return out;
}

}  // namespace taloma::core
