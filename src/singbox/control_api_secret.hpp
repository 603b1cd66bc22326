#pragma once

// The two values that tie an engine configuration to our Control API client: the bearer secret,
// made once per process, and the address the engine's control interface listens on.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/app_error.hpp"

namespace taloma::singbox {

inline constexpr std::string_view kDefaultExternalController = "127.0.0.1:16756";
inline constexpr std::string_view kExternalControllerEnv = "SINGBOX_CLASH_API_EXTERNAL_CONTROLLER";

// Fills the buffer with cryptographically secure random bytes; a non-empty error code on failure.
using EntropySource = std::function<std::error_code(std::span<std::uint8_t>)>;

// The operating system's source (getentropy).
std::error_code system_entropy(std::span<std::uint8_t> out);

// One secret, made on the first `value()` from any thread: concurrent first callers wait for that
// one generation and all get the same text; later reads take no lock. 32 random bytes as URL-safe
// base64 without padding (43 characters), or the empty text for the object's whole life when the
// source failed (logged once at error level, never retried).
class ControlApiSecret {
 public:
  explicit ControlApiSecret(EntropySource source);

  const std::string& value() const;
  // CONTROL_API_SECRET_GENERATION_FAILED when the secret is empty.
  core::Status require() const;

 private:
  EntropySource source_;
  mutable std::once_flag once_;
  mutable std::string secret_;
};

// The process's secret (system entropy). Never fails; the empty text when generation failed.
std::string control_api_secret();
// Call before rendering a configuration that enables the Control API.
core::Status require_control_api_secret();

// The environment variable trimmed of white space; none when unset, blank or not valid UTF-8.
std::optional<std::string> non_empty_env_var(const char* name);

// SINGBOX_CLASH_API_EXTERNAL_CONTROLLER when set, else 127.0.0.1:16756. Read on every call.
std::string clash_api_external_controller();

}  // namespace taloma::singbox
