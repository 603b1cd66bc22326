/*
 * Checks the lookup of tray texts by locale tag and key. A tag that differs from a known one, even
 * in case or by a trailing blank, falls back to English, while an unknown key gives an empty text
 * in the cases tried. The second test ties the tooltip templates to one wording across the three
 * languages, placeholders included.
 */
#include "tray/tray_text.hpp"

#include <gtest/gtest.h>

namespace taloma::tray {
namespace {

TEST(TrayText, LanguageByExactTagAndKeyByExactName) {
  struct Case {
    const char* locale;
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"ru-RU", "tray.vpn.pause.60", "1 ч"},
      {"en-US", "tray.vpn.pause.60", "1 hr"},
      {"zh-CN", "tray.app.quit", "退出"},
      {"zh-cn", "tray.app.quit", "Quit"},
      {"zh-CN ", "tray.app.quit", "Quit"},
      {"ru", "tray.app.quit", "Quit"},
      {"zh-TW", "tray.app.quit", "Quit"},
      {"", "tray.app.quit", "Quit"},
      {"ru-RU", "tray.node.none", "Нет узлов"},
      {"ru-RU", "tray.node.emptyOption", "Нет доступных узлов"},
      {"zh-CN", "vpn.status.disconnecting", "正在断开"},
      {"en-US", "tray.vpn.pause.15", ""},
      {"zh-CN", "tray.vpn.pause.2", ""},
      {"ru-RU", "", ""},
      {"en-US", "TRAY.APP.QUIT", ""},
      {"en-US", "tray.app", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.key);
    EXPECT_EQ(tray_text(c.locale, c.key), c.text);
  }
}

TEST(TrayText, TooltipTemplatesAreTheSameInEveryLanguage) {
  // The placeholders are looked for in the English text only; the equality checks carry the result
  // over to Chinese and Russian.
  for (const char* key : {"tray.tooltip", "tray.tooltip.withNode"}) {
    const auto en = tray_text("en-US", key);
    EXPECT_EQ(tray_text("zh-CN", key), en);
    EXPECT_EQ(tray_text("ru-RU", key), en);
    EXPECT_NE(en.find("{mode}"), std::string_view::npos);
    EXPECT_NE(en.find("{vpnStatus}"), std::string_view::npos);
  }
  EXPECT_EQ(tray_text("en-US", "tray.tooltip.withNode"), "Taloma · {mode} · {node} · {vpnStatus}");
}

}  // namespace
}  // namespace taloma::tray
