#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taloma::core {

// The one failure type of the back end; travels unchanged to the page.
// `details` absent differs from a present JSON null.
struct AppError {
  std::string code;
  std::string message;
  std::optional<nlohmann::json> details;

  bool operator==(const AppError&) const = default;
};

// A value or the failure that stopped it: std::expected that must not be dropped, so that a
// failure left unread does not compile; `(void)` marks a drop that is meant.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  Expected() = default;
  Expected(const Expected&) = default;
  Expected(Expected&&) = default;
  // A copy of a non-const one stays a copy: without this, the value constructor inherited from
  // std::expected would take it for a value (an Expected<bool, E> would hold "has a value").
  Expected(Expected& other) : Base(static_cast<const Base&>(other)) {}
  Expected& operator=(const Expected&) = default;
  Expected& operator=(Expected&&) = default;

  // Compares as std::expected does. Its own operator would take another Expected for a value.
  template <class U>
  friend bool operator==(const Expected& a, const U& b) {
    if constexpr (requires { typename U::expected_type; }) {
      return static_cast<const Base&>(a) == static_cast<const typename U::expected_type&>(b);
    } else {
      return static_cast<const Base&>(a) == b;
    }
  }

  using expected_type = Base;
};

template <class T>
using Result = Expected<T, AppError>;
using Status = Result<void>;

AppError make_app_error(std::string_view code, std::string_view message,
                        std::optional<nlohmann::json> details = std::nullopt);

inline std::unexpected<AppError> app_error(std::string_view code, std::string_view message,
                                           std::optional<nlohmann::json> details = std::nullopt) {
  return std::unexpected(make_app_error(code, message, std::move(details)));
}

// The debug form used in log records:
// AppError { code: "X", message: "Y", details: None }
std::string debug_string(const AppError& error);
// Debug form of a text: between double quotes, with quotes, backslashes and control characters
// escaped ("a\"b" for a"b).
std::string debug_quoted(std::string_view text);
// Debug form of a JSON value: Null, Bool(true), Number(1), String("a"), Array [..], Object {..}
std::string json_debug_string(const nlohmann::json& value);

// Test frameworks print values through this (GoogleTest finds it by argument-dependent lookup).
inline void PrintTo(const AppError& error, std::ostream* os) { *os << debug_string(error); }

// {"code", "message"[, "details"]} in this order, for the reply envelope. Details nested deeper
// than kJsonWriteMaxDepth (core/json_depth.hpp) are written as null; the debug forms above name
// such containers without walking them.
nlohmann::ordered_json app_error_to_json(const AppError& error);

}  // namespace taloma::core
