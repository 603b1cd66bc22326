/*
 * Manages the launchd agent that starts the application at login on macOS. Enabling renders the
 * property list from the name, program and arguments, escaping each as XML, and writes it
 * atomically; disabling deletes it. The enabled state is read from the file's presence alone,
 * without asking launchd.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "platform/login_item.hpp"

namespace taloma::platform {

namespace fs = std::filesystem;

namespace {

// XML text; a control character other than a tab has no place in a property list.
core::Result<std::string> plist_text(std::string_view value) {
  std::string out;
  for (char c : value) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 character are negative and would fall
    // below 0x20; the cast lets them through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t') {
      return core::app_error(kLoginItemFailed, "a control character cannot be written into a login agent");
    }
    // One pass over the input, so the ampersands that the escapes bring in are not escaped again.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

class MacosLoginItem final : public LoginItem {
 public:
  explicit MacosLoginItem(LoginItemConfig config) : config_(std::move(config)) {}

  core::Result<bool> is_enabled() override {
    std::error_code ec;
    // Only presence counts; an agent left by an earlier call with other arguments also reads as
    // enabled.
    const bool exists = fs::exists(agent_path(), ec);
    if (ec) return core::app_error(kLoginItemFailed, ec.message());
    return exists;
  }

  core::Status set_enabled(bool on) override {
    const fs::path path = agent_path();
    if (!on) {
      std::error_code ec;
      // An absent file is no error here, so a repeated switch-off succeeds.
      fs::remove(path, ec);
      if (ec) return core::app_error(kLoginItemFailed, fmt::format("failed to remove {}: {}", path.string(), ec.message()));
      return {};
    }
    // Rendering comes before writing, so text that cannot be represented fails with the old agent
    // still in place.
    auto text = launch_agent_plist(config_);
    if (!text) return std::unexpected(std::move(text.error()));
    auto written = core::write_file_atomically(path, *text, {.mode = 0644, .create_parents = true});
    if (!written) {
      return core::app_error(kLoginItemFailed, fmt::format("failed to write {}: {}", path.string(), written.error().reason()));
    }
    return {};
  }

 private:
  // Both the file name and the agent's label come from app_name; under a changed name the earlier
  // file would no longer be found or removed.
  fs::path agent_path() const {
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / "Library" / "LaunchAgents" / (config_.app_name + ".plist");
  }

  LoginItemConfig config_;
};

}  // namespace

core::Result<std::string> launch_agent_plist(const LoginItemConfig& config) {
  auto program = login_item_program(config);
  if (!program) return std::unexpected(std::move(program.error()));
  auto label = plist_text(config.app_name);
  if (!label) return std::unexpected(std::move(label.error()));
  std::string arguments;
  // The program leads the list because launchd takes the first of the ProgramArguments as the
  // executable when there is no Program key. The rest follow as separate strings and no shell
  // splits them, so an argument with spaces needs no quoting, unlike the Exec line of the Linux
  // entry.
  std::vector<std::string> all{*program};
  all.insert(all.end(), config.args.begin(), config.args.end());
  for (const auto& a : all) {
    auto text = plist_text(a);
    if (!text) return std::unexpected(std::move(text.error()));
    // Indented and ended with a line break to fit between the array tags of the template below;
    // with no extra arguments the array holds the program alone.
    arguments += fmt::format("    <string>{}</string>\n", *text);
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "{}"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n",
      *label, arguments);
}

std::shared_ptr<LoginItem> make_macos_login_item(LoginItemConfig config) {
  return std::make_shared<MacosLoginItem>(std::move(config));
}

}  // namespace taloma::platform
