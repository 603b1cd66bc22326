#pragma once

// GTK 3 + WebKitGTK 4.1 backend: native windows, the "wevra" scheme, page scripts and IPC.

#include <memory>

#include "shell/backend.hpp"

namespace taloma::shell::gtk {

// Fails at Builder::build when no display can be opened.
std::shared_ptr<Backend> make_backend();

}  // namespace taloma::shell::gtk
