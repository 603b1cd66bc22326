/*
 * Runs ifconfig through the injected runner and turns its text into pairs, which
 * make_network_fingerprint filters and sorts. The parser remembers the last header's name and
 * attaches the address lines below it to that name.
 */
#include "core/encoding.hpp"
#include "platform/network_fingerprint.hpp"

namespace taloma::platform {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

NetworkFingerprint parse_ifconfig_fingerprint(std::string_view output) {
  const std::string text = core::utf8_lossy(output);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<std::string> current;
  std::size_t start = 0;
  // The bound is inclusive so that text without a final newline still yields its last line; start
  // then becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || !is_space(line.front())) {
      // "en0: flags=8863" gives "en0"; without a colon, find returns npos and the whole line is
      // the name.
      current = std::string(line.substr(0, line.find(':')));
      continue;
    }
    if (!current || is_ignored_interface(*current)) continue;
    const auto body = trim(line);
    // The trailing space keeps "inet6" lines out.
    if (!body.starts_with("inet ")) continue;
    auto rest = body.substr(5);
    std::size_t word = 0;
    while (word < rest.size() && is_space(rest[word])) ++word;
    std::size_t word_end = word;
    while (word_end < rest.size() && !is_space(rest[word_end])) ++word_end;
    if (word_end > word) pairs.emplace_back(*current, std::string(rest.substr(word, word_end - word)));
  }
  return make_network_fingerprint(std::move(pairs));
}

IfconfigFingerprint::IfconfigFingerprint(CommandRunner run, std::string ifconfig_path)
    : run_(std::move(run)), ifconfig_(std::move(ifconfig_path)) {}

std::optional<NetworkFingerprint> IfconfigFingerprint::read_network_fingerprint() {
  core::Command command(ifconfig_, {"-a"});
  command.stdin_null = true;
  auto output = run_(std::move(command), 3);
  if (!output || !core::exited_with(*output, 0)) return std::nullopt;
  return parse_ifconfig_fingerprint(output->stdout_bytes);
}

}  // namespace taloma::platform
