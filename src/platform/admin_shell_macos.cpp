/*
 * Runs a script as administrator on macOS by wrapping it in one AppleScript statement and handing
 * that to osascript under the shared timeout.
 */
#include "platform/admin_shell.hpp"

#include "core/environment.hpp"
#include "platform/shell_text.hpp"

namespace taloma::platform {
namespace {

// The standard administrator dialog that AppleScript raises; a cancel exits non-zero.
class OsascriptAdminShell : public AdminShell {
 public:
  AdminRun run_script(const std::string& script) override {
    const auto& env = core::environment();
    // The statement is a single argument after "-e", so only AppleScript's string rules need
    // escaping here.
    AdminRun run{env.osascript, {"-e", admin_apple_script(script)}, "osascript", std::nullopt};
    run.output = core::run_command_with_timeout(core::Command(run.program, run.args), kAdminShellTimeoutSecs);
    return run;
  }
};

}  // namespace

std::string admin_apple_script(const std::string& script) {
  const std::string escaped = replace_char_with_str(replace_char_with_str(script, '\\', "\\\\"), '"', "\\\"");
  return "do shell script \"" + escaped + "\" with administrator privileges with prompt \"VPN TUN\"";
}

std::unique_ptr<AdminShell> make_macos_admin_shell() { return std::make_unique<OsascriptAdminShell>(); }

}  // namespace taloma::platform
