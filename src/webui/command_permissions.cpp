/*
 * Answers which commands the page may call, using a shell context filled with only the page's
 * grants.
 */
#include "webui/command_permissions.hpp"

#include <vector>

namespace taloma::webui {

namespace {

// Built once on first use, even with several threads calling, and kept until exit, so the returned
// span stays valid.
const shell::Context& grants_context() {
  static const shell::Context context = [] {
    shell::Context c;
    c.grants = shell::page_command_grants();
    return c;
  }();
  return context;
}

}  // namespace

std::span<const CommandGrant> granted_commands() { return grants_context().grants; }

bool is_command_permitted(std::string_view command, std::string_view window_label,
                          ExecutionContext context) {
  return grants_context().permits(command, window_label, context);
}

}  // namespace taloma::webui
