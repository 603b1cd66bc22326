#pragma once

#include <webkit2/webkit2.h>

namespace taloma::shell::gtk {

// WebKit's hardware-acceleration policy for this machine, chosen rather than inherited. Without a
// GPU the compositor runs on software GL, which costs about half a second before the first paint
// (a second and more with the page's layers) and a hundred MiB in the web process, so the page is
// painted without compositing (NEVER). With a GPU it is composited (ALWAYS); WebKitGTK 2.50 keeps
// ALWAYS when asked for ON_DEMAND, so there is no middle way to ask for.
WebKitHardwareAccelerationPolicy hardware_acceleration_policy();

}  // namespace taloma::shell::gtk
