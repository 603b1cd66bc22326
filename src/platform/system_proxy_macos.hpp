#pragma once

// The macOS side of the system proxy reading: the bypass list of a network service.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/app_error.hpp"
#include "core/command.hpp"

namespace taloma::platform {

using CommandRunner = std::function<std::optional<core::CommandOutput>(core::Command, std::uint32_t timeout_secs)>;

// "networksetup -getproxybypassdomains <service>": the non-empty lines joined with ",". Output that
// is not UTF-8 gives no list; a run that fails or does not finish is an error.
core::Result<std::optional<std::string>> macos_proxy_bypass_list(const CommandRunner& run,
                                                                 const std::string& networksetup,
                                                                 const std::string& service);

}  // namespace taloma::platform
