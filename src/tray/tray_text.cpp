/*
 * Looks up interface texts in a constant table with one row per key and one column per language. A
 * lookup finds the row by binary search, confirms that the key matches exactly, then picks the
 * column from the locale. Nothing is built or locked at run time, and the returned views point at
 * string literals that live as long as the program.
 */
#include "tray/tray_text.hpp"

#include <algorithm>
#include <array>

namespace taloma::tray {

namespace {

struct Entry {
  std::string_view key;
  std::string_view en;
  std::string_view zh;
  std::string_view ru;
};

// Sorted by key, so a lookup is a binary search that allocates nothing.
constexpr std::array<Entry, 25> kTexts = {{
    {"home.mode.direct", "Direct", "直连", "Прямо"},
    {"home.mode.global", "Global", "全局", "Глобал"},
    {"home.mode.smart", "Smart", "智能", "Умно"},
    {"home.mode.split", "Split", "分流", "Сплит"},
    {"node.unnamed", "Unnamed node", "未命名节点", "Узел без имени"},
    {"tray.app.quit", "Quit", "退出", "Выход"},
    {"tray.node.directMode", "No node needed", "无需节点", "Узел не нужен"},
    {"tray.node.emptyOption", "No available nodes", "暂无可用节点", "Нет доступных узлов"},
    {"tray.node.none", "No selected node", "未选择节点", "Нет узлов"},
    {"tray.node.smartMode", "Auto select", "自动选择", "Автовыбор"},
    {"tray.tooltip", "Taloma · {mode} · {vpnStatus}", "Taloma · {mode} · {vpnStatus}", "Taloma · {mode} · {vpnStatus}"},
    {"tray.tooltip.withNode", "Taloma · {mode} · {node} · {vpnStatus}", "Taloma · {mode} · {node} · {vpnStatus}",
     "Taloma · {mode} · {node} · {vpnStatus}"},
    {"tray.vpn.action.disable", "Disable", "关闭", "Отключить"},
    {"tray.vpn.action.enable", "Enable", "启动", "Включить"},
    {"tray.vpn.pause", "Pause", "暂停", "Приостановить"},
    {"tray.vpn.pause.1", "1 min", "1分钟", "1 мин"},
    {"tray.vpn.pause.10", "10 min", "10分钟", "10 мин"},
    {"tray.vpn.pause.30", "30 min", "30分钟", "30 мин"},
    {"tray.vpn.pause.5", "5 min", "5分钟", "5 мин"},
    {"tray.vpn.pause.60", "1 hr", "1小时", "1 ч"},
    {"tray.vpn.resume", "Resume", "恢复", "Возобновить"},
    {"tray.vpn.status.off", "Proxy Off", "已关闭", "Отключено"},
    {"tray.vpn.status.on", "Proxy On", "已启动", "Подключено"},
    {"tray.window.open", "Window", "窗口", "Окно"},
    {"vpn.status.disconnecting", "Disconnecting", "正在断开", "Отключение"},
}};

// A row out of order stops the build, because the binary search could otherwise miss keys that
// exist. The order goes by bytes, not by number: "tray.vpn.pause.30" stands before
// "tray.vpn.pause.5".
static_assert(std::is_sorted(kTexts.begin(), kTexts.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; }));

}  // namespace

std::string_view tray_text(std::string_view locale, std::string_view key) {
  auto it = std::lower_bound(kTexts.begin(), kTexts.end(), key, [](const Entry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first row not below the key, which need not be a match:
  // "tray.vpn.pause.2" lands on "tray.vpn.pause.30", so the keys are compared again.
  if (it == kTexts.end() || it->key != key) return {};
  if (locale == "zh-CN") return it->zh;
  if (locale == "ru-RU") return it->ru;
  return it->en;
}

}  // namespace taloma::tray
