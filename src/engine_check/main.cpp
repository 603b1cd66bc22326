// engine-config-check: run by root from its own installed copy, beside the privileged helper.
//   engine-config-check check <config> <owner uid> <run folder>
//     Reads the account's configuration (its own regular file, never through a link), and
//     prints the configuration root's engine may run; exit 1 with a one-line reason when refused.
//   engine-config-check lock <fd> <seconds>
//     Takes an exclusive lock on the caller's open file <fd>, waiting up to <seconds>. The lock
//     belongs to the open file, so it stays with the caller until it closes it (macOS ships no
//     flock command). Exit 1 when the wait ran out.
// Exit 2: a usage error.

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <chrono>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/json_read.hpp"
#include "engine_check/config_rules.hpp"
#include "engine_check/owned_file.hpp"

namespace {

using namespace taloma;

int refused(std::string_view what) {
  std::fprintf(stderr, "engine-config-check: refused %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

int usage() {
  std::fputs("usage: engine-config-check check <config> <owner uid> <run folder> | lock <fd> <seconds>\n", stderr);
  return 2;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

int check(const std::string& config, std::string_view owner_text, const std::string& run_dir) {
  uid_t owner = 0;
  if (!parse_number(owner_text, owner) || !run_dir.starts_with("/")) return usage();
  auto bytes = engine_check::read_owned_file(config, owner, core::kJsonStoredMaxBytes);
  if (!bytes) return refused(config + ": " + bytes.error());
  auto doc = core::read_json(*bytes, core::kJsonStoredMaxBytes);
  if (!doc) return refused("the configuration: " + doc.error());
  auto checked = engine_check::checked_engine_config(std::move(*doc), run_dir);
  if (!checked) return refused(checked.error().option + ": " + checked.error().reason);
  std::string text;
  try {
    text = checked->dump(2);
  } catch (const nlohmann::json::exception&) {
    return refused("the configuration: text that is not UTF-8");
  }
  text.push_back('\n');
  if (const int err = core::write_all(STDOUT_FILENO, text); err != 0) {
    std::fprintf(stderr, "engine-config-check: cannot write: %s\n", std::strerror(err));
    return 1;
  }
  return 0;
}

int lock(std::string_view fd_text, std::string_view seconds_text) {
  int fd = -1;
  unsigned seconds = 0;
  if (!parse_number(fd_text, fd) || fd < 0 || !parse_number(seconds_text, seconds)) return usage();
  for (unsigned tick = 0;; ++tick) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::fprintf(stderr, "engine-config-check: cannot lock: %s\n", std::strerror(errno));
      return 1;
    }
    if (tick >= seconds * 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fputs("engine-config-check: another helper run holds the lock\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "check" && argc == 5) return check(argv[2], argv[3], argv[4]);
  if (command == "lock" && argc == 4) return lock(argv[2], argv[3]);
  return usage();
}
