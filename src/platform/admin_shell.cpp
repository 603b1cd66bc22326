/*
 * Picks the administrator shell backend at compile time, macOS or else Linux.
 */
#include "platform/admin_shell.hpp"

namespace taloma::platform {

std::unique_ptr<AdminShell> make_default_admin_shell() {
#if defined(__APPLE__)
  return make_macos_admin_shell();
#else
  return make_linux_admin_shell();
#endif
}

}  // namespace taloma::platform
