#include "platform/admin_shell.hpp"

#include "core/environment.hpp"

namespace taloma::platform {
namespace {

// polkit's prompt; pkexec exits 126 when it is dismissed and 127 when authorisation fails.
class PkexecAdminShell : public AdminShell {
 public:
  AdminRun run_script(const std::string& script) override {
    const auto& env = core::environment();
    AdminRun run{env.pkexec, {env.bash, "-c", script}, "pkexec", std::nullopt};
    run.output = core::run_command_with_timeout(core::Command(run.program, run.args), kAdminShellTimeoutSecs);
    return run;
  }
};

}  // namespace

std::unique_ptr<AdminShell> make_linux_admin_shell() { return std::make_unique<PkexecAdminShell>(); }

}  // namespace taloma::platform
