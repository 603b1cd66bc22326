#pragma once

// The application's icon as the context carries it: the default icon of its windows.

#include <cstdint>
#include <span>

namespace taloma::shell {

inline constexpr std::uint32_t kAppIconSize = 32;

// 32 by 32 RGBA pixels (4096 bytes), rows top to bottom; drawn by tools/make_app_icon.py, which
// also writes the same picture as resources/icons/com.taloma.desktop.png for icon themes.
std::span<const std::uint8_t> app_icon_rgba();

}  // namespace taloma::shell
