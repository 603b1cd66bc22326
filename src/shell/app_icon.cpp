/*
 * Serves the icon from pixels compiled into the program, so the returned view never dangles.
 */
#include "shell/app_icon.hpp"

#include <array>

namespace taloma::shell {
namespace {

constexpr std::array<std::uint8_t, kAppIconSize * kAppIconSize * 4> kPixels = {
#include "shell/app_icon_pixels.inc"
};

}  // namespace

std::span<const std::uint8_t> app_icon_rgba() { return kPixels; }

}  // namespace taloma::shell
