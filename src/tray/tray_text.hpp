#pragma once

// The back end's own texts, for what it shows outside the page: the tray menu, its tooltip, the
// accessibility texts of the menu symbols and the VPN stop's status detail.

#include <string_view>

namespace taloma::tray {

// The text of `key` in the language of `locale`: "zh-CN" Chinese, "ru-RU" Russian (exact bytes),
// anything else English. An unknown key gives the empty text in every language. Static text; any
// thread.
std::string_view tray_text(std::string_view locale, std::string_view key);

}  // namespace taloma::tray
