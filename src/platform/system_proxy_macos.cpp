/*
 * Finds the network service behind the default route, then reads or switches off its proxies by
 * running command-line tools and parsing what they print. Both read_settings() and disable()
 * resolve the service name afresh through macos_default_network_service() and pass it to the
 * networksetup runs that follow, so a change of network between two calls is picked up. The parse
 * functions work on text alone and run nothing. MacosSystemProxy keeps just the runner and the two
 * program names, and no reading is cached.
 */
#include "platform/system_proxy_macos.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/json_util.hpp"

namespace taloma::platform {

namespace {

// Each networksetup or route run; the start-up recovery blocks the main thread for these.
constexpr std::uint32_t kCommandTimeoutSecs = 5;

std::string_view trim(std::string_view s) { return core::trim_unicode(s); }

// Calls `fn` for each line of `text`, without its "\n" (and a "\r" before it).
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  // A final "\n" yields no extra empty line, because the loop ends once start reaches the size,
  // but blank lines in between are passed on: "a\r\n\nb" gives "a", "" and "b".
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    start = end + 1;
  }
}

// The value after "name:" on a line that starts with it, trimmed.
std::optional<std::string_view> field(std::string_view line, std::string_view name) {
  line = trim(line);
  // The name must open the line and the colon must follow at once, so "Authenticated Proxy
  // Enabled: 0" is not taken for "Enabled". The size test keeps the index in range.
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  return trim(line.substr(name.size() + 1));
}

// For messages only: the arguments are joined without quoting, so a service name with blanks
// cannot be told from two arguments.
std::string command_text(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program;
  for (const auto& a : args) text += " " + a;
  return text;
}

}  // namespace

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
  // A difference means that the lossy conversion had to replace bytes. That is reported as success
  // without a list, so the proxy readings are still delivered.
  if (core::utf8_lossy(text) != text) return std::optional<std::string>{};
  std::string joined;
  std::size_t start = 0;
  // The last round, with start equal to the size, sees an empty piece, which the length test
  // drops. So "a.local\n\n*.b\n" becomes "a.local,*.b" without a trailing comma.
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

std::optional<std::string> parse_default_route_interface(std::string_view route_output) {
  std::optional<std::string> found;
  for_each_line(route_output, [&](std::string_view line) {
    // for_each_line() cannot be stopped early, so the lines after the first match are skipped
    // here.
    if (found) return;
    if (auto value = field(line, "interface"); value && !value->empty()) found = std::string(*value);
  });
  return found;
}

std::vector<NetworkService> parse_network_service_order(std::string_view output) {
  std::vector<NetworkService> services;
  for_each_line(output, [&](std::string_view raw) {
    const auto line = trim(raw);
    // Tested before the service form, since both begin with "(". This line describes the service
    // pushed last, so one that comes before any service is ignored.
    if (line.starts_with("(Hardware Port:")) {
      const auto at = line.find("Device:");
      if (services.empty() || at == std::string_view::npos) return;
      // 7 is the length of "Device:". From "(Hardware Port: Wi-Fi, Device: en0)" this leaves
      // "en0)", and the closing bracket goes next.
      auto device = trim(line.substr(at + 7));
      if (device.ends_with(')')) device.remove_suffix(1);
      services.back().device = std::string(trim(device));
      return;
    }
    // "(1) Wi-Fi" or "(*) Name of a disabled service"
    if (!line.starts_with('(')) return;
    const auto close = line.find(')');
    // A bracket at position 1 means an empty mark "()", which the digit test below would let
    // through.
    if (close == std::string_view::npos || close < 2) return;
    const auto mark = line.substr(1, close - 1);
    const bool disabled = mark == "*";
    if (!disabled && mark.find_first_not_of("0123456789") != std::string_view::npos) return;
    const auto name = trim(line.substr(close + 1));
    if (name.empty()) return;
    // The device stays empty until the hardware line that follows fills it in.
    services.push_back({std::string(name), "", !disabled});
  });
  return services;
}

ProxySetting parse_networksetup_proxy(std::string_view output) {
  ProxySetting proxy;
  for_each_line(output, [&](std::string_view line) {
    if (auto v = field(line, "Enabled")) proxy.enabled = *v == "Yes";
    if (auto v = field(line, "Server")) proxy.host = std::string(*v);
    if (auto v = field(line, "Port")) {
      std::uint16_t port = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
      // The whole value must be a number that fits 16 bits: "8080" gives 8080, while "80a" and
      // "70000" give 0.
      proxy.port = ec == std::errc{} && end == v->data() + v->size() ? port : 0;
    }
  });
  // An enabled proxy without a server sends nothing anywhere.
  if (proxy.host.empty()) proxy.enabled = false;
  return proxy;
}

core::Result<std::string> macos_default_network_service(const CommandRunner& run, const std::string& networksetup,
                                                        const std::string& route) {
  // With -n, route prints addresses as numbers and does not wait for name lookups.
  core::Command route_command(route, {"-n", "get", "default"});
  route_command.stdin_null = true;
  auto routed = run(std::move(route_command), kCommandTimeoutSecs);
  if (!routed || !core::exited_with(*routed, 0)) {
    return core::app_error("SYSTEM_PROXY_READ_FAILED", "route could not read the default route");
  }
  auto device = parse_default_route_interface(core::utf8_lossy(routed->stdout_bytes));
  if (!device) return core::app_error("SYSTEM_PROXY_READ_FAILED", "The default route names no interface");

  core::Command order_command(networksetup, {"-listnetworkserviceorder"});
  order_command.stdin_null = true;
  auto order = run(std::move(order_command), kCommandTimeoutSecs);
  if (!order || !core::exited_with(*order, 0)) {
    return core::app_error("SYSTEM_PROXY_READ_FAILED", "networksetup could not list the network services");
  }
  for (const auto& service : parse_network_service_order(core::utf8_lossy(order->stdout_bytes))) {
    // Both tests are needed, because a disabled service can name the same device as an enabled
    // one. The first match in service order wins.
    if (service.enabled && service.device == *device) return service.name;
  }
  return core::app_error("SYSTEM_PROXY_READ_FAILED",
                         fmt::format("No enabled network service uses the default interface {}", *device));
}

MacosSystemProxy::MacosSystemProxy(CommandRunner run, std::string networksetup, std::string route)
    : run_(std::move(run)), networksetup_(std::move(networksetup)), route_(std::move(route)) {}

core::Result<std::string> MacosSystemProxy::networksetup_text(std::vector<std::string> args) {
  // Built before args is moved into the command, since the error messages below still need it.
  const std::string what = command_text("networksetup", args);
  core::Command command(networksetup_, std::move(args));
  command.stdin_null = true;
  auto output = run_(std::move(command), kCommandTimeoutSecs);
  if (!output) return core::app_error("SYSTEM_PROXY_COMMAND_FAILED", what + " did not run to its end");
  if (!core::exited_with(*output, 0)) {
    auto code = core::exit_code(*output);
    // Both streams are joined so that the explanation is kept whichever one it was printed to. The
    // trimmed view points into a temporary that lives until this whole expression ends.
    return core::app_error("SYSTEM_PROXY_COMMAND_FAILED",
                           fmt::format("{} {}: {}", what, code ? fmt::format("exited with status {}", *code) : "was killed",
                                       trim(core::utf8_lossy(output->stderr_bytes + output->stdout_bytes))));
  }
  return core::utf8_lossy(output->stdout_bytes);
}

core::Result<SystemProxySettings> MacosSystemProxy::read_settings() {
  auto service = macos_default_network_service(run_, networksetup_, route_);
  if (!service) return std::unexpected(std::move(service.error()));
  SystemProxySettings settings;
  settings.service = *service;
  // Pairs a networksetup option with the member its answer fills, so one loop serves the three
  // proxies.
  struct Reading {
    const char* option;
    ProxySetting SystemProxySettings::* slot;
  };
  for (const Reading r : {Reading{"-getsocksfirewallproxy", &SystemProxySettings::socks},
                          Reading{"-getwebproxy", &SystemProxySettings::web},
                          Reading{"-getsecurewebproxy", &SystemProxySettings::secure_web}}) {
    auto text = networksetup_text({r.option, *service});
    // The message is kept, but the code changes from SYSTEM_PROXY_COMMAND_FAILED to the one that
    // all read failures share.
    if (!text) return core::app_error("SYSTEM_PROXY_READ_FAILED", text.error().message);
    settings.*(r.slot) = parse_networksetup_proxy(*text);
  }
  auto bypass = macos_proxy_bypass_list(run_, networksetup_, *service);
  if (!bypass) return std::unexpected(std::move(bypass.error()));
  settings.bypass = std::move(*bypass);
  return settings;
}

core::Status MacosSystemProxy::disable() {
  auto service = macos_default_network_service(run_, networksetup_, route_);
  if (!service) return std::unexpected(system_proxy_disable_failed(service.error().message));
  std::optional<std::string> failure;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-setwebproxystate", *service, "off"},
           {"-setsecurewebproxystate", *service, "off"},
           {"-setsocksfirewallproxystate", *service, "off"},
           {"-setproxybypassdomains", *service, "Empty"},
       }) {
    // A failed step does not end the loop: the remaining proxies are still switched off, and the
    // first failure is the one reported.
    auto done = networksetup_text(args);
    if (!done && !failure) failure = done.error().message;
  }
  if (failure) return std::unexpected(system_proxy_disable_failed(*failure));
  return {};
}

}  // namespace taloma::platform
