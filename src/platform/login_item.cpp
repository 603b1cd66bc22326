/*
 * Finds the program a login entry should start and selects the backend that writes the entry. The
 * running executable is looked up only when the configuration names no program.
 */
#include "platform/login_item.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <fmt/format.h>

namespace taloma::platform {

namespace fs = std::filesystem;

namespace {

fs::path running_executable(std::error_code& ec) {
#if defined(__APPLE__)
  // The first call has no room on purpose: it fails but stores the needed size, terminating null
  // included, for the buffer of the second call.
  std::uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  // Cuts the text at its terminator, since a null kept inside the string would become part of the
  // path.
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  return fs::weakly_canonical(fs::path(buf), ec);
#else
  return fs::read_symlink("/proc/self/exe", ec);
#endif
}

}  // namespace

std::shared_ptr<LoginItem> default_login_item(LoginItemConfig config, std::shared_ptr<const UserFolders> folders) {
#if defined(__APPLE__)
  (void)folders;
  return make_macos_login_item(std::move(config));
#else
  return make_linux_login_item(std::move(config), std::move(folders));
#endif
}

core::Result<std::string> login_item_program(const LoginItemConfig& config) {
  std::string program = config.program;
  if (program.empty()) {
    std::error_code ec;
    auto exe = running_executable(ec);
    if (ec) {
      return core::app_error(kLoginItemFailed, fmt::format("failed to find the running executable: {}", ec.message()));
    }
    program = exe.string();
  }
  // A relative path would depend on the working directory at login, so "bin/app" is refused.
  // Whether the file exists is not checked.
  if (!fs::path(program).is_absolute()) return core::app_error(kLoginItemFailed, "the program path is not absolute");
  return program;
}

}  // namespace taloma::platform
