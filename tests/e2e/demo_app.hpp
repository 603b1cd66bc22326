#pragma once

// The application of `scripts/run --demo`: the real one (GTK shell, StatusNotifierItem tray, the
// embedded page) assembled on the loopback Environment, its settings starting in System Proxy mode.
// Only the demo launcher starts it, with HOME and the XDG folders in the demo's throwaway home.

#include <string>

namespace taloma::e2e {

// Never returns: the process ends inside the event loop, as `taloma` does.
[[noreturn]] void run_demo_app(const std::string& mirror, const std::string& ca, const std::string& opener);

}  // namespace taloma::e2e
