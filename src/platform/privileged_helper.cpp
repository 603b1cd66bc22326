/*
 * Runs the TUN engine as root through an installed helper script and a sudoers rule that lets an
 * account start, stop and query it without a password. The start and stop jobs first call
 * ensure_privileged_bootstrap, which compares shipped with installed files and, when something
 * differs, has the AdminShell run one generated install script. They then call
 * run_privileged_helper, which uses sudo -n and so fails instead of asking. The status paths skip
 * the bootstrap and never bring up an administrator prompt. The rule text and the helper's command
 * line must agree word for word, because sudo matches the arguments against the rule.
 */
#include "platform/privileged_helper.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/encoding.hpp"
#include "core/environment.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"
#include "crypto/app_data.hpp"
#include "platform/shell_text.hpp"
#include "rt/store_task.hpp"
#include "runtime_config/runtime_config.hpp"
#include "singbox/download.hpp"
#include "singbox/engine_files.hpp"
#include "state/bridge_state.hpp"
#include "vpn_process/guard.hpp"

namespace taloma::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Shipped and installed helpers are small; anything larger is not ours.
constexpr std::uintmax_t kMaxHelperBytes = 1 << 20;
// The checker links the base layer statically; a few megabytes.
constexpr std::uintmax_t kMaxCheckerBytes = std::uintmax_t{64} << 20;

#if defined(__APPLE__)
constexpr const char* kAdminGroup = "wheel";
// Must print the digest first, followed by a space: the install script feeds the file on standard
// input and keeps what stands before the first space.
constexpr const char* kSha256Command = "/usr/bin/shasum -a 256";
#else
// Linux has no wheel group everywhere; root's own group always exists.
constexpr const char* kAdminGroup = "root";
constexpr const char* kSha256Command = "/usr/bin/sha256sum";
#endif

const std::string& platform_target() {
  static const std::string target = log::module_target(log::kPlatformModule);
  return target;
}

// Used for JSON details, sudo arguments and the rule text alike, so a path is spelled the same in
// the rule and in the command sudo checks against it.
std::string path_text(const fs::path& path) { return core::utf8_lossy(path.string()); }

std::string errno_text(int err) { return std::strerror(err); }

// Following links, as "exists" means here.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

core::Result<std::string> engine_platform_key() {
  auto key = singbox::singbox_platform_key();
  if (!key) return std::unexpected(singbox::check_singbox_platform());
  return std::move(*key);
}

// The whole file when it is a regular file of at most `max_bytes`; else the reason.
core::Result<std::string> read_small_file(const fs::path& path, std::uintmax_t max_bytes = kMaxHelperBytes) {
  auto fail = [](std::string reason) { return core::app_error("READ", "read", json{{"reason", std::move(reason)}}); };
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(ec.message());
  if (size > max_bytes) return fail(fmt::format("file is larger than {} bytes", max_bytes));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errno_text(errno));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank gives a short count, and one that grew still has a byte to peek at. Either
  // way the bytes may mix two versions, so they are not returned.
  if (static_cast<std::uintmax_t>(in.gcount()) != size || in.peek() != std::char_traits<char>::eof()) {
    return fail("file changed while it was read");
  }
  return bytes;
}

// Byte-for-byte equality, read in chunks; an unreadable file equals nothing.
bool files_equal(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::array<char, 65536> ba{};
  std::array<char, 65536> bb{};
  for (;;) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    const auto na = fa.gcount();
    if (na != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
    // Two equal files of exactly 65536 bytes fill the first pass without reaching the end; the
    // second pass reads 0 bytes, both streams are at the end and the answer is true. A stream that
    // stopped on an error instead is not at its end, which gives false.
    if (na == 0 || fa.eof() || fb.eof()) return fa.eof() && fb.eof();
  }
}

// Copies `from` into a new file `to` (never an existing one, never through a link), hashing the
// bytes as they are written, so the digest is that of the copy root will install.
core::Result<std::string> copy_and_hash(const fs::path& from, const fs::path& to) {
  auto fail = [](std::string reason) { return core::app_error("COPY", "copy", json{{"reason", std::move(reason)}}); };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno_text(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(in);
    return fail(errno_text(err));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::array<unsigned char, 65536> buffer{};
  std::optional<std::string> error;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    // A signal that interrupts the call is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno_text(errno);
      break;
    }
    if (n == 0) break;
    // Each block is hashed once, before the write loop, which may need several rounds: a block of
    // 65536 bytes could go out as 40000 and then 25536.
    EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = errno_text(errno);
        break;
      }
      done += w;
    }
    if (error) break;
  }
  ::close(in);
  // close can report a write error that was delayed until now, so a copy counts as complete only
  // after it succeeds. An earlier error is kept, since it names the first cause.
  if (::close(out) != 0 && !error) error = errno_text(errno);
  if (error) return fail(*error);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &length);
  return core::hex_lower(std::span<const std::uint8_t>(digest.data(), length));
}

fs::path temporary_base() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
#if defined(__APPLE__)
  std::array<char, 1024> buffer{};
  // confstr returns the length it needs including the final NUL: 0 means failure, and more than
  // the buffer size means the path was cut short. Both fall through to /tmp.
  const std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer.data(), buffer.size());
  if (n > 0 && n <= buffer.size()) return buffer.data();
#endif
  return "/tmp";
}

// A fresh private folder (mkdtemp: 0700, never one that already exists).
core::Result<fs::path> make_bootstrap_dir() {
  const fs::path base = temporary_base();
  const fs::path pattern = base / fmt::format("taloma-vpn-{}-XXXXXX", core::now_unix_ms());
  auto fail = [&](std::string reason) {
    return core::app_error("SUDO_PROMPT_BOOTSTRAP_FAILED", "Failed to prepare macOS privileged bootstrap temp directory",
                           json{{"path", path_text(pattern)}, {"reason", std::move(reason)}});
  };
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return fail(ec.message());
  // mkdtemp replaces the six X characters in place, so it needs a writable copy, and that copy
  // then holds the real folder name.
  std::string name = pattern.string();
  if (::mkdtemp(name.data()) == nullptr) return fail(errno_text(errno));
  return fs::path(name);
}

// All that install_script needs from the unprivileged side. Each path is paired with the digest of
// the bytes this process has already read, so a file that changes before root copies it is
// refused. Without engine_copy the script has no engine steps and leaves an installed engine as it
// is.
struct InstallPlan {
  fs::path shipped_helper;
  std::string helper_sha256;
  fs::path shipped_checker;
  std::string checker_sha256;
  std::optional<fs::path> engine_copy;  // the verified copy in the temporary folder
  std::string engine_sha256;
  std::string rule_text;
};

// The folders from "/" down to the installed helper folder.
std::vector<fs::path> install_chain() {
  std::vector<fs::path> chain;
  fs::path at;
  // "/Library/Tools" gives "/", "/Library" and "/Library/Tools". A trailing slash would add an
  // empty last part, which is skipped so that no folder is listed twice.
  for (const auto& part : installed_helper_dir().lexically_normal()) {
    at = at.empty() ? part : at / part;
    if (!part.empty()) chain.push_back(at);
  }
  return chain;
}

// Everything root acts on is its own: the folder chain is checked before anything is created,
// each file is copied into a folder only root can write and installed only when its copy has
// the digest written here, and the rule is written from this text, never read from the
// account's files.
std::string install_script(const InstallPlan& plan) {
  // Paths are put into the script through q, so spaces, quotes and dollar signs in them stay
  // literal text for the shell.
  const auto& env = core::environment();
  auto q = [](const fs::path& p) { return shell_single_quote(p.string()); };
  const std::string install = shell_single_quote(env.install);
  const std::string owner = fmt::format(" -o root -g {} ", kAdminGroup);
  // The steps are joined with "&&" below, so each one runs only if those before it succeeded;
  // their order is part of the design.
  std::vector<std::string> steps{"set -euo pipefail", "umask 022"};

  // A link, or a folder another account can write (a sticky one excepted: nobody else can
  // replace what root put there), lets that account swap what root installs.
  std::string chain = "for d in";
  for (const auto& dir : install_chain()) {
    chain += ' ';
    chain += q(dir);
  }
  // A folder that does not exist yet passes, because a later step creates it. For an existing one,
  // find prints the name only if owner and mode are acceptable, and the -n test turns that into
  // yes or no. Owned by root, mode 755 passes, 775 fails on the group write bit, and 1777 passes
  // through the sticky bit.
  chain +=
      "; do if [ -e \"$d\" ] || [ -L \"$d\" ]; then [ ! -L \"$d\" ] && [ -d \"$d\" ] && [ -n \"$(find \"$d\" "
      "-maxdepth 0 \\( -user 0 -o -user \"$(id -u)\" \\) \\( -perm -1000 -o \\( ! -perm -0020 ! -perm -0002 \\) \\) "
      "-print)\" ] || { echo \"refusing to install below $d: a link, or a folder another account can write\" >&2; "
      "exit 1; }; fi; done";
  steps.push_back(chain);
  steps.push_back(install + " -d" + owner + "-m 755 " + q(installed_helper_dir()));
  // The staging folder lies inside the helper folder, so it can be made only after the step above.
  // The trap comes right after it, so that the folder is removed whether the script succeeds or
  // exits early.
  steps.push_back(fmt::format("stage=$(mktemp -d {})", q(installed_helper_dir() / ".stage.XXXXXX")));
  steps.push_back("trap 'rm -rf \"$stage\"' EXIT");

  // Builds one copy-and-check step. cp -RP copies a link as a link, so a source swapped for one
  // after the first test is caught by the second test on the copy. The digest is taken from the
  // staged copy and not from the source, since the copy is what gets installed. "${h%% *}" cuts
  // the output at its first space, and a mismatch ends the script with exit 1.
  auto fetch = [&](const fs::path& from, std::string_view name, const std::string& sha256) {
    return fmt::format(
        "{{ [ -f {0} ] && [ ! -L {0} ] && cp -RP -- {0} {1} && [ -f {1} ] && [ ! -L {1} ] && h=$({2} < {1}) && "
        "[ \"${{h%% *}}\" = {3} ]; }} || {{ echo {4} >&2; exit 1; }}",
        q(from), "\"$stage\"/" + std::string(name), kSha256Command, shell_single_quote(sha256),
        shell_single_quote(fmt::format("{} does not match its digest", name)));
  };
  steps.push_back(fetch(plan.shipped_helper, kHelperFileName, plan.helper_sha256));
  steps.push_back(fetch(plan.shipped_checker, kCheckerFileName, plan.checker_sha256));
  if (plan.engine_copy) steps.push_back(fetch(*plan.engine_copy, "sing-box", plan.engine_sha256));

  // Each line of the rule becomes one quoted argument, and printf repeats its format for each
  // argument, so the newlines come back. The text ends in a newline, after which rest is empty and
  // no extra blank line is added.
  std::string lines = "printf '%s\\n'";
  std::string_view rest = plan.rule_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    lines += ' ';
    lines += shell_single_quote(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  steps.push_back(lines + " > \"$stage\"/rule");
  // The syntax is checked on the staged copy, before anything is installed. A malformed file in
  // the sudoers folder can keep sudo from working at all.
  steps.push_back(shell_single_quote(env.visudo) + " -c -f \"$stage\"/rule");

  // Helper, checker and engine go in before the rule, so a first installation that stops halfway
  // leaves no rule that points at files which are not there.
  steps.push_back(install + owner + "-m 755 \"$stage\"/" + std::string(kHelperFileName) + " " + q(installed_helper_path()));
  steps.push_back(install + owner + "-m 755 \"$stage\"/" + std::string(kCheckerFileName) + " " +
                  q(installed_checker_path()));
  if (plan.engine_copy) steps.push_back(install + owner + "-m 755 \"$stage\"/sing-box " + q(installed_engine_path()));
  steps.push_back(install + " -d" + owner + "-m 755 " + q(env.sudoers_dir));
  // Mode 440 is what sudo expects of its rule files: readable by owner and group, writable by
  // nobody.
  steps.push_back(install + owner + "-m 440 \"$stage\"/rule " + q(sudoers_rule_path()));
  // The older rule file is removed only if it contains this helper's own status command as fixed
  // text, so a file of the same name with other content stays. If the file does not exist, grep -s
  // is silent, the condition is false and the step still succeeds.
  const std::string status_line = env.bash + " " + installed_helper_path().string() + " -m status";
  steps.push_back("if " + shell_single_quote(env.grep) + " -qsF -- " + shell_single_quote(status_line) + " " +
                  q(older_sudoers_rule_path()) + "; then " + shell_single_quote(env.rm) + " -f " +
                  q(older_sudoers_rule_path()) + "; fi");
  std::string script;
  for (const auto& step : steps) {
    if (!script.empty()) script += " && ";
    script += step;
  }
  return script;
}

bool sudo_rule_present() {
  const auto& env = core::environment();
  // With -l and a command, sudo reports through its exit code whether this account may run it,
  // without running it. -n makes sudo fail where it would otherwise ask for a password, and a
  // timeout counts as no rule.
  core::Command check(env.sudo, {"-n", "-l", env.bash, path_text(installed_helper_path()), "-m", "status"});
  auto out = core::run_command_with_timeout(std::move(check), kSudoCheckTimeoutSecs);
  return out && core::exited_with(*out, 0);
}

// Removes the temporary folder when dropped, unless kept.
class BootstrapDir {
 public:
  explicit BootstrapDir(fs::path path) : path_(std::move(path)) {}
  ~BootstrapDir() {
    if (!keep_) remove();
  }
  BootstrapDir(const BootstrapDir&) = delete;
  BootstrapDir& operator=(const BootstrapDir&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { keep_ = true; }
  // A failure to remove is ignored: the folder is private and holds nothing secret.
  void remove() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    // Marks the work as done, so the destructor does not try to remove the folder a second time.
    keep_ = true;
  }

 private:
  fs::path path_;
  bool keep_ = false;
};

// Quoting as JSON escapes newlines and control characters, so the command's output stays on one
// log line.
std::string debug_quoted(std::string_view text) { return core::json_debug_string(json(core::utf8_lossy(text))); }

}  // namespace

fs::path installed_helper_dir() {
  return fs::path(core::environment().privileged_helper_root) / std::string(crypto::kBundleIdentifier);
}
fs::path installed_helper_path() { return installed_helper_dir() / std::string(kHelperFileName); }
fs::path installed_engine_path() { return installed_helper_dir() / "sing-box"; }
fs::path installed_checker_path() { return installed_helper_dir() / std::string(kCheckerFileName); }
fs::path sudoers_rule_path() {
  // sudo skips files in an included folder whose names contain a dot, so "com.example.app" has to
  // become "com_example_app" for the rule to be read.
  return fs::path(core::environment().sudoers_dir) / replace_char_with_str(crypto::kBundleIdentifier, '.', "_");
}
fs::path older_sudoers_rule_path() {
  return fs::path(core::environment().sudoers_dir) / replace_char_with_str(crypto::kBundleIdentifier, '.', "-");
}

// The order is the order of preference: locate_helper_script takes the first candidate that
// exists. An empty resource_dir adds nothing, since it would otherwise produce paths relative to
// the working directory.
std::vector<fs::path> helper_script_candidates(const std::string& resource_dir, bool development) {
  std::vector<fs::path> out;
  const std::string name(kHelperFileName);
  if (!resource_dir.empty()) {
    out.push_back(fs::path(resource_dir) / "macos" / "scripts" / name);
    out.push_back(fs::path(resource_dir) / "resources" / "macos" / "scripts" / name);
  }
  if (development) {
#if defined(TALOMA_DEV_HELPER_DIR)
    out.push_back(fs::path(TALOMA_DEV_HELPER_DIR) / name);
#endif
    out.push_back(fs::path("resources") / "macos" / "scripts" / name);
  }
  return out;
}

core::Result<fs::path> locate_helper_script() {
#if defined(TALOMA_DEV_HELPER_PATHS)
  // The development candidates include a path relative to the working directory. In other builds
  // that must stay off, because the script found here is the one that gets installed for root.
  constexpr bool development = true;
#else
  constexpr bool development = false;
#endif
  for (const auto& candidate : helper_script_candidates(core::environment().resource_dir, development)) {
    if (metadata_readable(candidate)) return candidate;
  }
  return core::app_error("MAC_RUNTIME_SCRIPT_NOT_FOUND", "Cannot locate macOS runtime setup script", json(nullptr));
}

core::Result<fs::path> locate_checker() {
  auto helper = locate_helper_script();
  if (!helper) return std::unexpected(std::move(helper.error()));
  // The checker is looked for only next to the helper that was found, so the two come from the
  // same folder.
  fs::path checker = helper->parent_path() / std::string(kCheckerFileName);
  if (!metadata_readable(checker)) {
    return core::app_error("MAC_RUNTIME_SCRIPT_NOT_FOUND", "Cannot locate macOS runtime setup script", json(nullptr));
  }
  return checker;
}

// The name goes into the rule without escaping, so this check is what keeps out characters with a
// meaning in sudoers, such as "%", "#", a comma or a space. The first character must be a letter
// or an underscore; digits, "-" and "." may follow.
bool is_valid_sudoers_user(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name.front()) && name.front() != '_') return false;
  for (char c : name.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

core::Result<std::string> sudoers_user(uid_t uid) {
  // When the program itself runs under sudo, the rule should name the account behind it. A missing
  // or invalid SUDO_USER falls through to the account database, which then gives the name for uid
  // 0.
  if (uid == 0) {
    if (const char* via_sudo = std::getenv("SUDO_USER"); via_sudo != nullptr && is_valid_sudoers_user(via_sudo)) {
      return std::string(via_sudo);
    }
  }
  std::array<char, 16384> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      is_valid_sudoers_user(found->pw_name)) {
    return std::string(found->pw_name);
  }
  return core::app_error("SUDOERS_USER_INVALID", "Current macOS username is not valid for sudoers rule", json(nullptr));
}

// Escapes one word of a sudoers command. A space becomes a backslash and a space. A single
// backslash becomes two in a plain word and four in a pattern: three are added here and the
// character itself follows after the switch.
std::string sudoers_escape(std::string_view word, bool pattern) {
  std::string out;
  for (char c : word) {
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
      case ',': case ':': case '=': case '*': case '?': case '[': case ']': case '#':
        out.push_back('\\');
        break;
      case '\\':
        // sudoers turns "\\" into one backslash; a pattern needs two for fnmatch to match one.
        out += pattern ? "\\\\\\" : "\\";
        break;
      default: break;
    }
    out.push_back(c);
  }
  return out;
}

namespace {

// sudo compares a command's arguments as one fnmatch pattern as soon as they hold a wildcard
// character, so then every word of them is written as a pattern.
bool has_wildcard(std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (word.find_first_of("*?[]") != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string sudoers_rule_text(const std::string& user, const fs::path& engine, const fs::path& config) {
  const auto& env = core::environment();
  const std::string helper_path = path_text(installed_helper_path());
  const std::string engine_path = path_text(engine);
  const std::string config_path = path_text(config);
  // The start command carries all three paths, so a wildcard character in one of them makes the
  // others patterns too. Stop and status carry only the helper path and are judged on that alone.
  const bool start_pattern = has_wildcard({helper_path, engine_path, config_path});
  const bool plain_pattern = has_wildcard({helper_path});
  auto helper = [&](bool pattern) { return sudoers_escape(env.bash) + " " + sudoers_escape(helper_path, pattern); };
  // The order "-m start -b engine -c config" must stay the same as in run_privileged_helper, or
  // sudo no longer recognises the command. Engine and configuration paths are fixed in the rule,
  // so a start with other paths is refused.
  return fmt::format(
      "# This file is managed by Taloma.\n"
      "# It allows password-less sing-box TUN runtime control for the current account.\n"
      "{} ALL=(root) NOPASSWD: {} -m start -b {} -c {}, {} -m stop, {} -m status\n",
      user, helper(start_pattern), sudoers_escape(engine_path, start_pattern), sudoers_escape(config_path, start_pattern),
      helper(plain_pattern), helper(plain_pattern));
}

core::Result<EngineFiles> privileged_engine_files() {
  auto key = engine_platform_key();
  if (!key) return std::unexpected(std::move(key.error()));
  auto binary = singbox::singbox_binary_path(*key);
  if (!binary) return std::unexpected(std::move(binary.error()));
  auto config = singbox::singbox_runtime_config_path();
  if (!config) return std::unexpected(std::move(config.error()));
  return EngineFiles{std::move(*binary), std::move(*config)};
}

core::Result<std::string> configured_engine_sha256(state::BridgeState& state) {
  auto config = runtime_config::runtime_app_config(state);
  if (!config) return std::unexpected(std::move(config.error()));
  auto key = engine_platform_key();
  if (!key) return std::unexpected(std::move(key.error()));
  auto entry = config->singboxBinaries.find(*key);
  if (entry == config->singboxBinaries.end()) {
    return core::app_error("SINGBOX_BINARY_CONFIG_MISSING", "sing-box binary is not configured for this platform",
                           json{{"target", *key}});
  }
  return entry->second.sha256;
}

// Returns at once when rule and files are current; otherwise it prepares a digest-checked plan and
// asks for administrator rights once. The purpose decides how strict it is about the engine: a
// start fails without a verified one, while a stop carries on, so that a running engine can still
// be stopped when the configuration or the download is broken.
core::Status ensure_privileged_bootstrap(state::BridgeState& state, AdminShell& admin, BootstrapFor purpose) {
  auto shipped_path = locate_helper_script();
  if (!shipped_path) return std::unexpected(std::move(shipped_path.error()));
  auto shipped = read_small_file(*shipped_path);
  if (!shipped) {
    return core::app_error("MAC_RUNTIME_SCRIPT_READ_FAILED", "Unable to read bundled helper", shipped.error().details);
  }
  auto checker_path = locate_checker();
  if (!checker_path) return std::unexpected(std::move(checker_path.error()));
  auto checker = read_small_file(*checker_path, kMaxCheckerBytes);
  if (!checker) {
    return core::app_error("MAC_RUNTIME_SCRIPT_READ_FAILED", "Unable to read bundled helper", checker.error().details);
  }
  auto engine = privileged_engine_files();
  if (!engine) return std::unexpected(std::move(engine.error()));

  const bool rule_present = sudo_rule_present();
  auto installed = read_small_file(installed_helper_path());
  const bool helper_current = installed && *installed == *shipped;
  auto installed_checker = read_small_file(installed_checker_path(), kMaxCheckerBytes);
  const bool checker_current = installed_checker && *installed_checker == *checker;
  // A stop does not use the installed engine, so a missing or outdated one must not cause a
  // prompt.
  const bool engine_current = purpose == BootstrapFor::Stop || files_equal(installed_engine_path(), engine->binary);
  if (rule_present && helper_current && checker_current && engine_current) return {};

  // A start must not reach the prompt with an engine the configuration does not vouch for.
  auto digest = configured_engine_sha256(state);
  if (!digest && purpose == BootstrapFor::Start) return std::unexpected(std::move(digest.error()));

  auto made = make_bootstrap_dir();
  if (!made) return std::unexpected(std::move(made.error()));
  // Gone on every way out, except after a prompt that was killed (see below).
  BootstrapDir dir(*made);

  InstallPlan plan{*shipped_path, core::sha256_hex(core::as_bytes(*shipped)), *checker_path,
                   core::sha256_hex(core::as_bytes(*checker)), std::nullopt, "", ""};
  if (digest) {
    // The engine is copied out first and the copy is what root will read, so replacing the
    // original during the prompt has no effect on what gets installed.
    const fs::path copy = dir.path() / "sing-box";
    auto actual = copy_and_hash(engine->binary, copy);
    if (actual && singbox::sha256_text_matches(*actual, *digest)) {
      plan.engine_copy = copy;
      // The script compares digests as plain text, so it gets the lower-case hex computed here and
      // not the configured spelling.
      plan.engine_sha256 = *actual;
    } else if (purpose == BootstrapFor::Start) {
      json details{{"path", path_text(engine->binary)}, {"expectedSha256", *digest}};
      if (actual) {
        details["actualSha256"] = *actual;
      } else {
        // Every failure in copy_and_hash carries details with a reason, so details can be
        // dereferenced here.
        details["reason"] = actual.error().details->value("reason", "");
      }
      return core::app_error("SINGBOX_BINARY_CHECKSUM_MISMATCH",
                             "sing-box binary does not match the configured sha256", std::move(details));
    }
  }

  auto user = sudoers_user(::getuid());
  if (!user) return std::unexpected(std::move(user.error()));
  // The rule names the engine and configuration in the account's own folders, the same paths a
  // start passes to the helper, and not the installed engine copy.
  plan.rule_text = sudoers_rule_text(*user, engine->binary, engine->config);

  AdminRun run = admin.run_script(install_script(plan));
  if (!run.output) {
    // Root may still be working in the folder: the prompt program was killed, not its script.
    dir.keep();
    return core::app_error("PRIVILEGED_COMMAND_FAILED", "Command failed or timed out", json{{"command", run.program}});
  }
  // The script has finished and root has its own copies, so the folder can go before the result is
  // examined.
  dir.remove();
  if (!core::exited_with(*run.output, 0)) {
    const auto code = core::exit_code(*run.output);
    log::error(platform_target(), "[vpn] {} privileged bootstrap via {} failed status={} stdout={} stderr={}",
               log::kPlatformName, run.name,
               code ? fmt::format("Some({})", *code) : std::string("None"), debug_quoted(run.output->stdout_bytes),
               debug_quoted(run.output->stderr_bytes));
    return std::unexpected(core::command_failure_details("SUDO_PROMPT_BOOTSTRAP_FAILED",
                                                         "macOS privileged runtime command failed", run.program,
                                                         run.args, *run.output));
  }
  return {};
}

// Runs the installed helper through sudo and maps its exit code. For start and stop, true means
// exit code 0 and false any other ending; an error means the command did not run to its end in
// time. For status, true is running, false is stopped, and an unclear answer is an error.
core::Result<bool> run_privileged_helper(std::string_view mode, const std::optional<fs::path>& engine,
                                         const std::optional<fs::path>& config) {
  const auto& env = core::environment();
  std::vector<std::string> args{"-n", env.bash, path_text(installed_helper_path()), "-m", std::string(mode)};
  const bool status_mode = mode == "status";
  std::vector<std::string> run_args = args;
  if (mode == "start") {
    if (!engine || !config) {
      return core::app_error("VALIDATION_ERROR", "sing-box binary path and config path are required", json(nullptr));
    }
    // Both paths were checked above, so dereferencing them is valid. The flags stand in the order
    // the sudoers rule spells out.
    run_args.insert(run_args.end(), {"-b", path_text(*engine), "-c", path_text(*config)});
  }
  auto out = core::run_command_with_timeout(core::Command(env.sudo, run_args),
                                            status_mode ? kHelperStatusTimeoutSecs : kHelperTimeoutSecs);
  if (!out) return core::app_error("MAC_RUNTIME_COMMAND_FAILED", "Runtime command failed or timed out", json(nullptr));
  if (!status_mode) return core::exited_with(*out, 0);
  if (core::exited_with(*out, 0)) return true;
  // Exit code 1 alone is not enough, because sudo also exits with 1 when it refuses the command.
  // Only the word "stopped" on standard output shows that the helper itself answered.
  if (core::exited_with(*out, 1) && core::trim_unicode(core::utf8_lossy(out->stdout_bytes)) == "stopped") return false;
  return std::unexpected(
      core::command_failure_details("MAC_RUNTIME_STATUS_FAILED", "Unable to query runtime status", env.sudo, args, *out));
}

core::Status privileged_start_job(state::BridgeState& state, AdminShell& admin, const fs::path& engine,
                                  const fs::path& config) {
  // The bootstrap must come first: without the rule and the installed helper, the sudo -n call
  // below would simply fail.
  if (auto ready = ensure_privileged_bootstrap(state, admin, BootstrapFor::Start); !ready) return ready;
  auto started = run_privileged_helper("start", engine, config);
  if (!started) return std::unexpected(std::move(started.error()));
  if (!*started) return core::app_error("MAC_RUNTIME_START_FAILED", "Runtime start command failed", json(nullptr));
  return {};
}

core::Status privileged_stop_job(state::BridgeState& state, AdminShell& admin) {
  if (auto ready = ensure_privileged_bootstrap(state, admin, BootstrapFor::Stop); !ready) return ready;
  auto stopped = run_privileged_helper("stop", std::nullopt, std::nullopt);
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  // A helper that ran but exited non-zero may have left the engine running, so this is reported as
  // an error and not taken as stopped.
  if (!*stopped) return core::app_error("MAC_RUNTIME_STOP_FAILED", "Unable to confirm runtime stopped", json(nullptr));
  return {};
}

bool privileged_status_job() {
  auto running = run_privileged_helper("status", std::nullopt, std::nullopt);
  // An unclear status also reads as not running; callers that must tell the two apart need
  // privileged_status_if_installed.
  return running && *running;
}

namespace {

// Whether the TUN guard may be there; one that cannot be looked at counts as there.
bool tun_guard_may_exist() {
  auto guard = crypto::app_data_path(vpn_process::kTunRuntimeGuardFile);
  if (!guard) return true;
  std::error_code ec;
  (void)fs::symlink_status(*guard, ec);
  return ec != std::errc::no_such_file_or_directory;
}

}  // namespace

core::Result<bool> privileged_status_if_installed() {
  // Without an installed helper there is nothing to ask, so sudo is not run at all.
  if (!metadata_readable(installed_helper_path())) return false;
  auto running = run_privileged_helper("status", std::nullopt, std::nullopt);
  // Other errors, such as a timeout, are passed on unchanged, because they do not show that sudo
  // refused.
  if (running || running.error().code != "MAC_RUNTIME_STATUS_FAILED") return running;
  // Another account installed the one rule file: sudo refuses this one, so without a TUN guard
  // nothing of this account's runs as root. With a guard the engine may still run, and the
  // error stands.
  if (tun_guard_may_exist() || sudo_rule_present()) return running;
  static std::atomic<bool> logged{false};
  // exchange returns the previous value, so the warning is written once per process, even when
  // several threads arrive together.
  if (!logged.exchange(true)) {
    log::warn(platform_target(),
              "[vpn] sudo refuses this account the privileged helper and no TUN guard exists; nothing of ours runs as root");
  }
  return false;
}

core::Result<bool> query_runtime_status_task() {
  return rt::run_store_task<bool>([] { return privileged_status_if_installed(); });
}

}  // namespace taloma::platform
