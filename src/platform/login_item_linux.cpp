/*
 * Manages the XDG autostart entry that starts the application at login on Linux. Enabling builds
 * the whole text first, from the resolved program, the quoted arguments and an icon, and then
 * replaces the file atomically. Disabling deletes the file, and the enabled state is nothing more
 * than its presence.
 */
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "platform/login_item.hpp"
#include "platform/user_folders.hpp"

namespace taloma::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLineBreak = "a line break cannot be written into a desktop entry";

class LinuxLoginItem final : public LoginItem {
 public:
  LinuxLoginItem(LoginItemConfig config, std::shared_ptr<const UserFolders> folders)
      : config_(std::move(config)), folders_(std::move(folders)) {}

  core::Result<bool> is_enabled() override {
    std::error_code ec;
    // An absent file is a plain false without an error; ec is set when the lookup itself fails,
    // for instance on a folder that may not be searched.
    const bool exists = fs::exists(entry_path(), ec);
    if (ec) return core::app_error(kLoginItemFailed, ec.message());
    return exists;
  }

  core::Status set_enabled(bool on) override {
    const fs::path path = entry_path();
    if (!on) {
      std::error_code ec;
      // Removing a file that is not there leaves ec clear, so switching off twice succeeds.
      fs::remove(path, ec);
      if (ec) return core::app_error(kLoginItemFailed, fmt::format("failed to remove {}: {}", path.string(), ec.message()));
      return {};
    }
    // Built before the disk is touched: a program or argument that cannot be written leaves an
    // existing entry as it was.
    auto text = xdg_autostart_entry(config_);
    if (!text) return std::unexpected(std::move(text.error()));
    auto written = core::write_file_atomically(path, *text, {.mode = 0644, .create_parents = true});
    if (written) return {};
    const auto& e = written.error();
    switch (e.step) {
      case core::AtomicWriteError::Step::Folder:
        return core::app_error(kLoginItemFailed,
                               fmt::format("failed to create {}: {}", path.parent_path().string(), e.reason()));
      case core::AtomicWriteError::Step::Write:
        return core::app_error(kLoginItemFailed, fmt::format("failed to write {}: {}", path.string(), e.reason()));
      case core::AtomicWriteError::Step::Replace:
        break;
    }
    return core::app_error(kLoginItemFailed, fmt::format("failed to replace {}", path.string()));
  }

 private:
  fs::path entry_path() const { return folders_->config_dir() / "autostart" / (config_.app_name + ".desktop"); }

  LoginItemConfig config_;
  std::shared_ptr<const UserFolders> folders_;
};

}  // namespace

// Two passes, because a reader undoes two layers: first the string escape of the file format, then
// the Exec quoting. The argument $5 becomes "\$5" after the first pass and "\\$5" after the
// second; a single backslash ends up as four. An empty argument gives a pair of quotes and so
// stays an argument.
core::Result<std::string> desktop_exec_quote(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    // A line break would end the Exec line and let the rest be read as another line of the entry.
    if (c == '\n' || c == '\r') return core::app_error(kLoginItemFailed, kLineBreak);
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A lone percent sign starts a field code such as %f, so it is doubled; continue keeps a third
    // one from being added below.
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    quoted += c;
  }
  quoted += '"';
  // The string-value escape of the file format applies on top of the Exec quoting.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

core::Result<std::string> xdg_autostart_entry(const LoginItemConfig& config) {
  auto program = login_item_program(config);
  if (!program) return std::unexpected(std::move(program.error()));
  auto exec = desktop_exec_quote(*program);
  if (!exec) return std::unexpected(std::move(exec.error()));
  std::string line = *exec;
  for (const auto& a : config.args) {
    auto q = desktop_exec_quote(a);
    if (!q) return std::unexpected(std::move(q.error()));
    // Each argument carries its own quotes, so the single space between them is the only separator
    // and spaces inside an argument survive.
    line += " " + *q;
  }
  const auto beside = std::filesystem::path(*program).parent_path() / kAppIconFile;
  std::error_code ec;
  // A failed lookup counts as no file and falls back to the theme name, so the icon never stops
  // the entry from being written.
  const std::string icon = std::filesystem::is_regular_file(beside, ec) ? beside.string() : std::string(kAppIconName);
  // The name goes into the file outside the Exec quoting, so it needs its own line break test.
  for (char c : config.app_name) {
    if (c == '\n' || c == '\r') return core::app_error(kLoginItemFailed, kLineBreak);
  }
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nIcon={}\nExec={}\nTerminal=false\n"
      "StartupNotify=false\nX-GNOME-Autostart-enabled=true\n",
      config.app_name, icon, line);
}

std::shared_ptr<LoginItem> make_linux_login_item(LoginItemConfig config, std::shared_ptr<const UserFolders> folders) {
  return std::make_shared<LinuxLoginItem>(std::move(config), std::move(folders));
}

}  // namespace taloma::platform
