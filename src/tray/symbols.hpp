#pragma once

// Small system symbol images on the tray menu's entries, chosen by what each entry does and by
// the state; addressed by position in the menu that build_tray_menu makes.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/types.hpp"
#include "tray/snapshot.hpp"

namespace taloma::tray {

// Which symbol names the system can draw, and under which of its own names.
class SymbolCatalogue {
 public:
  virtual ~SymbolCatalogue() = default;
  // The system's image for a symbol name; none when it has no fitting one.
  virtual std::optional<std::string> lookup(std::string_view symbol) const = 0;
};

// Freedesktop icon names for the symbols that have a fitting one.
class FreedesktopSymbolCatalogue : public SymbolCatalogue {
 public:
  std::optional<std::string> lookup(std::string_view symbol) const override;
};

// The parts of a snapshot the pass reads.
struct SymbolPassInput {
  std::string locale;
  int mode = 2;
  bool vpn_on = false;
  bool paused = false;
  std::optional<TrayNode> selected_node;
};
SymbolPassInput symbol_pass_input(const TraySnapshot& snapshot);

// Gives `item` the first symbol of `names` the catalogue knows (as {the system's name, text});
// none known: the item loses any symbol. True when one was set.
bool set_menu_item_symbol(shell::MenuItem& item, const SymbolCatalogue& catalogue,
                          std::span<const std::string_view> names, std::string_view accessibility);

// Writes the symbols into `menu` and returns how many entries got one (0 without a menu).
std::size_t apply_tray_menu_symbols(shell::Menu* menu, const SymbolCatalogue& catalogue, const SymbolPassInput& input);

}  // namespace taloma::tray
