/*
 * Generates one random secret per process on first use and reads the control interface's address
 * from the environment. The free functions for the secret share a single static object, so
 * whichever is called first triggers the generation and the others see its result. A failure is
 * remembered as an empty secret, which the require functions turn into an error.
 */
#include "singbox/control_api_secret.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "core/encoding.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"

namespace taloma::singbox {

std::error_code system_entropy(std::span<std::uint8_t> out) {
  if (getentropy(out.data(), out.size()) != 0) return {errno, std::generic_category()};
  return {};
}

ControlApiSecret::ControlApiSecret(EntropySource source) : source_(std::move(source)) {}

const std::string& ControlApiSecret::value() const {
  // Returning normally after failed entropy still marks the flag as done, so the empty text
  // becomes the final answer.
  std::call_once(once_, [this] {
    std::array<std::uint8_t, 32> raw{};
    if (auto failed = source_(raw)) {
      log::error(log::module_target("control_api"), "[sing-box] Failed to generate a secure Control API secret: {}",
                 failed.message());
      return;
    }
    secret_ = core::base64url_encode(raw);
  });
  return secret_;
}

core::Status ControlApiSecret::require() const {
  if (!value().empty()) return {};
  return core::app_error("CONTROL_API_SECRET_GENERATION_FAILED",
                         "Failed to generate a secure Control API secret; refusing to start sing-box without one");
}

namespace {
const ControlApiSecret& process_secret() {
  static const ControlApiSecret secret(system_entropy);
  return secret;
}
}  // namespace

std::string control_api_secret() { return process_secret().value(); }

core::Status require_control_api_secret() { return process_secret().require(); }

std::optional<std::string> non_empty_env_var(const char* name) {
  const char* raw = std::getenv(name);
  // Replacement changes exactly the texts that are not valid UTF-8.
  if (raw == nullptr || core::utf8_lossy(raw) != raw) return std::nullopt;
  auto trimmed = core::trim_unicode(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string clash_api_external_controller() {
  // Passing data() to a C function works because the constant views a whole string literal, which
  // ends in a null byte.
  if (auto value = non_empty_env_var(kExternalControllerEnv.data())) return std::move(*value);
  return std::string(kDefaultExternalController);
}

}  // namespace taloma::singbox
