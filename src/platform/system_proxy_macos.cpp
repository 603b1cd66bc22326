#include "platform/system_proxy_macos.hpp"

#include "core/encoding.hpp"

namespace taloma::platform {

core::Result<std::optional<std::string>> macos_proxy_bypass_list(const CommandRunner& run,
                                                                 const std::string& networksetup,
                                                                 const std::string& service) {
  core::Command command(networksetup, {"-getproxybypassdomains", service});
  command.stdin_null = true;
  auto output = run(std::move(command), 10);
  if (!output || !core::exited_with(*output, 0)) {
    return core::app_error("SYSTEM_PROXY_READ_FAILED", "networksetup could not read the proxy bypass domains");
  }
  const std::string& text = output->stdout_bytes;
  if (core::utf8_lossy(text) != text) return std::optional<std::string>{};
  std::string joined;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      if (!joined.empty()) joined += ',';
      joined.append(text, start, end - start);
    }
    start = end + 1;
  }
  return std::optional<std::string>{std::move(joined)};
}

}  // namespace taloma::platform
