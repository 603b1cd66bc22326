#pragma once

#include <webkit2/webkit2.h>

namespace taloma::shell::gtk {

// WebKit's hardware-acceleration policy for this machine. Without a GPU the compositor would run
// on software GL, which costs seconds before the first paint and a hundred MiB in the web
// process, so the page is painted without compositing (NEVER). With a GPU the first view still
// paints without layers and compositing joins when the page asks for it (ON_DEMAND).
WebKitHardwareAccelerationPolicy hardware_acceleration_policy();

// True when GL here can only be software: no DRM render node and no NVIDIA device, or
// LIBGL_ALWAYS_SOFTWARE asks for it.
bool software_rendering_only();

}  // namespace taloma::shell::gtk
