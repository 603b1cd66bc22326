#pragma once

// Runs one shell script as the administrator, after the system's own password prompt.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"

namespace taloma::platform {

// The prompt waits for a person; past this the prompt program is killed.
inline constexpr std::uint32_t kAdminShellTimeoutSecs = 120;

struct AdminRun {
  std::string program;            // the program that was run, for error details
  std::vector<std::string> args;  // its arguments, in order
  std::string name;               // its short name for log texts ("pkexec", "osascript")
  // None when the program could not be started or ran past kAdminShellTimeoutSecs.
  std::optional<core::CommandOutput> output;
};

class AdminShell {
 public:
  virtual ~AdminShell() = default;
  // Blocks up to kAdminShellTimeoutSecs (run it on the blocking pool). A dismissed prompt is a
  // finished run with a non-zero status.
  virtual AdminRun run_script(const std::string& script) = 0;
};

// pkexec with bash, "-c" and the script (Linux). Programs by path from core::Environment.
std::unique_ptr<AdminShell> make_linux_admin_shell();
// osascript's "do shell script ... with administrator privileges" (macOS).
std::unique_ptr<AdminShell> make_macos_admin_shell();
// The backend of the system this was built for.
std::unique_ptr<AdminShell> make_default_admin_shell();

// The AppleScript that runs `script` as administrator with the prompt "VPN TUN": backslashes
// doubled, then double quotes escaped.
std::string admin_apple_script(const std::string& script);

}  // namespace taloma::platform
