#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/command.hpp"

namespace taloma::platform {

// Runs an outside program with a deadline; none when it did not start or passed the deadline.
using CommandRunner = std::function<std::optional<core::CommandOutput>(core::Command, std::uint32_t timeout_secs)>;

}  // namespace taloma::platform
