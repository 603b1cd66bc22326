/*
 * Turns a login session, the user's settings and a region template into configuration files on
 * disk. render_runtime_config_task runs the steps in order: choose and parse a template, gather
 * the render options, render, compare both target files with the result, then write those that
 * differ. Both comparisons come before a folder or file is changed, so an unreadable target stops
 * the task early. The helpers report system errors as std::error_code or text, and the task turns
 * them into application errors.
 */
#include "singbox/render_task.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/encoding.hpp"
#include "core/environment.hpp"
#include "core/json_read.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"
#include "crypto/app_data.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "singbox/config.hpp"
#include "singbox/config_cleanup.hpp"
#include "singbox/control_api_secret.hpp"
#include "singbox/engine_files.hpp"
#include "singbox/template_download.hpp"

namespace taloma::singbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kConfigFileMode = 0600;
constexpr std::string_view kWriteFailed = "SINGBOX_CONFIG_WRITE_FAILED";

// Call it straight after the failing call, since a later library call may overwrite errno.
std::error_code last_os_error() { return {errno, std::generic_category()}; }

std::string log_target() { return log::module_target("singbox::config"); }

// Owns one file descriptor. Copying is deleted because two owners would close the same number
// twice, and by the second time it may belong to another file. The destructor leaves a negative
// value alone, whether from a failed open or after close().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failed close is reported.
  std::error_code close() {
    // The member is reset before the system call, so the destructor does not close the number
    // again even when this close fails.
    int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? std::error_code{} : last_os_error();
  }

 private:
  int fd_;
};

// Reads up to `limit` bytes; `truncated` tells whether more were there.
std::error_code read_bounded(int fd, std::size_t limit, std::string& out, bool& truncated) {
  out.clear();
  truncated = false;
  char buffer[65536];
  while (out.size() < limit) {
    // With a limit of 100000 the first round asks for 65536 bytes and, if it gets them all, the
    // second for the remaining 34464.
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // End of file at or before the limit, so `truncated` stays false.
    if (n == 0) return {};
    out.append(buffer, static_cast<std::size_t>(n));
  }
  // The limit is reached, so one further byte is asked for: getting it means the source goes on,
  // end of file means it held exactly `limit` bytes. With a limit of 0 the loop above is skipped
  // and only this probe runs.
  char probe;
  for (;;) {
    const ssize_t n = ::read(fd, &probe, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error();
    truncated = n > 0;
    return {};
  }
}

// The template as UTF-8 text, or the reason it cannot be read.
std::expected<std::string, std::string> read_template_text(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_os_error().message());
  std::string text;
  bool truncated = false;
  if (auto ec = read_bounded(fd.get(), kMaxTemplateBodyBytes, text, truncated)) return std::unexpected(ec.message());
  if (truncated) return std::unexpected(fmt::format("template is larger than {} bytes", kMaxTemplateBodyBytes));
  // Lossy decoding changes exactly the texts that are not UTF-8.
  if (core::utf8_lossy(text) != text) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

json path_texts(const std::vector<fs::path>& paths) {
  json out = json::array();
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// The render errors that earn a second try without the secureDns setting; the task returns other
// errors at once.
bool is_secure_dns_error(const core::AppError& error) {
  return error.code == "SINGBOX_SECURE_DNS_INVALID" || error.code == "SINGBOX_SECURE_DNS_RESOLVER_MISSING";
}

core::Status create_folder(const fs::path& dir, std::string_view message) {
  std::error_code ec;
  // A folder that already exists is no error here, and missing parents are created too.
  fs::create_directories(dir, ec);
  if (auto error = config_write_error(ec, message, dir)) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace

std::string_view render_platform() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string runtime_config_copy_name(const RenderedSingboxConfig& rendered) {
  const std::string sid = rendered.sid ? format_sid(*rendered.sid) : std::string("unknown");
  // Sid 7 in Russia with the switches on, off and on gives
  // "runtime-sid-7-russia-local-on-off-on-v2.json". Renders that agree in these values share a
  // name, so a later one replaces the earlier copy.
  return fmt::format("runtime-sid-{}-{}-local-{}-{}-{}-v{}.json", sid, selection::usage_region_text(rendered.region),
                     rendered.local_nodes, rendered.ad_block, rendered.privacy, 2);
}

core::Result<bool> config_file_unchanged(const fs::path& path, std::string_view text) {
  auto read_failed = [&](std::error_code ec) {
    return core::app_error("SINGBOX_CONFIG_READ_FAILED", "Failed to read sing-box config file",
                           json{{"path", path.string()}, {"reason", ec.message()}});
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file counts as changed, which makes the caller write it. Other failures are
    // errors, because the content is then unknown.
    if (errno == ENOENT) return false;
    return read_failed(last_os_error());
  }
  std::string current;
  bool longer = false;
  // The text's size is the limit. For a text of 500 bytes, a file of 501 sets `longer` and a file
  // of 499 fails the comparison, so a large file is not read to its end.
  if (auto ec = read_bounded(fd.get(), text.size(), current, longer)) return read_failed(ec);
  return !longer && current == text;
}

// A partial file left behind by an error differs from the text, so config_file_unchanged makes the
// next render of the same text write it again.
std::error_code write_config_file(const fs::path& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kConfigFileMode));
  if (fd.get() < 0) return last_os_error();
  // An existing file keeps its old mode through open(); narrow it before new content goes in.
  if (::fchmod(fd.get(), kConfigFileMode) != 0) return last_os_error();
  // A step of its own, because O_TRUNC would empty the file during open(), before the mode is
  // narrowed. This way a failed fchmod leaves the old content in place.
  if (::ftruncate(fd.get(), 0) != 0) return last_os_error();
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take fewer bytes than offered. If 4096 of 10000 are taken, the next round offers
    // the remaining 5904.
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, and the destructor would drop that
  // error.
  return fd.close();
}

std::optional<core::AppError> config_write_error(std::error_code error, std::string_view message,
                                                 const fs::path& path) {
  if (!error) return std::nullopt;
  return core::make_app_error(kWriteFailed, message, json{{"path", path.string()}, {"reason", error.message()}});
}

void restrict_file_permissions(const fs::path& path) { (void)::chmod(path.c_str(), kConfigFileMode); }

// Connecting a datagram socket makes the kernel choose a route and a source address. True
// therefore means that a route exists, not that the probe host answers.
bool ipv6_available() {
  const auto& env = core::environment();
  Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return false;
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_port = htons(env.ipv6_probe_port);
  // Accepts numeric IPv6 addresses only; a host name gives false here instead of starting a
  // lookup.
  if (::inet_pton(AF_INET6, env.ipv6_probe_host.c_str(), &target.sin6_addr) != 1) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
}

RenderTaskOutcome render_runtime_config_task(const selection::UserSettings& settings,
                                             const selection::UserSelection& selection, const json& login_session) {
  // Checked first, so a session without the selected product ends as "none" before a template
  // error can arise.
  if (find_selected_product(login_session, selection.productSid) == nullptr) return std::nullopt;

  std::vector<fs::path> candidates;
  auto own = region_template_path(region_template_file_name(settings.usageRegion));
  if (!own) return std::unexpected(std::move(own.error()));
  candidates.push_back(std::move(*own));
  // The user's own region is tried first and Other is the fallback. When the region is Other
  // already, the list keeps one path, so "searchedPaths" does not name it twice.
  if (settings.usageRegion != selection::UsageRegion::Other) {
    auto other = region_template_path(region_template_file_name(selection::UsageRegion::Other));
    if (!other) return std::unexpected(std::move(other.error()));
    candidates.push_back(std::move(*other));
  }
  // Points into `candidates`, so that vector must not change once a path is chosen.
  const fs::path* chosen = nullptr;
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) {
      chosen = &candidate;
      break;
    }
  }
  if (chosen == nullptr) {
    return core::app_error("SINGBOX_TEMPLATE_NOT_FOUND", "Cannot locate sing-box template for region",
                           json{{"region", selection::usage_region_text(settings.usageRegion)},
                                {"searchedPaths", path_texts(candidates)}});
  }
  // Existence alone decided the choice: if the chosen file cannot be read or parsed, the task
  // fails and does not turn to the fallback.
  auto text = read_template_text(*chosen);
  if (!text) {
    return core::app_error("SINGBOX_TEMPLATE_NOT_FOUND", "Cannot read sing-box template for region",
                           json{{"reason", text.error()}, {"templatePath", chosen->string()}});
  }
  auto template_doc = core::read_json(*text, core::kJsonStoredMaxBytes);
  if (!template_doc) {
    return core::app_error("SINGBOX_TEMPLATE_INVALID_JSON", "Failed to parse sing-box template JSON",
                           json{{"reason", template_doc.error()}, {"templatePath", chosen->string()}});
  }
  text->clear();

  // A missing secret ends the task here, before the options below ask for its value.
  if (auto secret = require_control_api_secret(); !secret) return std::unexpected(std::move(secret.error()));
  auto data_dir = crypto::resolve_app_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  RenderOptions options;
  options.app_data_dir = std::move(*data_dir);
  options.platform = std::string(render_platform());
  options.external_controller = clash_api_external_controller();
  options.control_api_secret = control_api_secret();
  options.ipv6_available = ipv6_available();

  // The template is passed without std::move because the retry may need it again; the retry is its
  // last use and moves it.
  auto rendered = render_singbox_config(login_session, settings, selection, *template_doc, options);
  // With a blank secureDns there is nothing to drop, so the error goes back as it is. The retry
  // works on a copy, which leaves the caller's settings untouched.
  if (!rendered && is_secure_dns_error(rendered.error()) && !core::trim_unicode(settings.secureDns).empty()) {
    log::warn(log_target(), "[sing-box] Ignoring invalid secureDns setting {}, retrying with default DNS: {}",
              core::debug_quoted(settings.secureDns), core::debug_string(rendered.error()));
    selection::UserSettings without_secure_dns = settings;
    without_secure_dns.secureDns.clear();
    rendered = render_singbox_config(login_session, without_secure_dns, selection, std::move(*template_doc), options);
  }
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  if (!*rendered) return std::nullopt;
  // Refers into `rendered`, which must not be reassigned or moved from while `config` is in use.
  const RenderedSingboxConfig& config = **rendered;

  auto cache_dir = singbox_cache_dir();
  if (!cache_dir) return std::unexpected(std::move(cache_dir.error()));
  const fs::path copy_path = *cache_dir / runtime_config_copy_name(config);
  auto running_path = singbox_runtime_config_path();
  if (!running_path) return std::unexpected(std::move(running_path.error()));

  // The two files are compared separately because they can differ from each other. After a switch
  // to another region and back, the copy for the first region may still match while the running
  // file holds the other one; then only the running file is written.
  auto copy_unchanged = config_file_unchanged(copy_path, config.config_text);
  if (!copy_unchanged) return std::unexpected(std::move(copy_unchanged.error()));
  auto runtime_unchanged = config_file_unchanged(*running_path, config.config_text);
  if (!runtime_unchanged) return std::unexpected(std::move(runtime_unchanged.error()));

  if (auto made = create_folder(*cache_dir, "Failed to prepare sing-box config cache directory"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (running_path->has_parent_path()) {
    if (auto made = create_folder(running_path->parent_path(), "Failed to prepare sing-box runtime directory"); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }
  if (!*copy_unchanged) {
    if (auto error = config_write_error(write_config_file(copy_path, config.config_text),
                                        "Failed to write sing-box config cache", copy_path)) {
      return std::unexpected(std::move(*error));
    }
  }
  if (!*runtime_unchanged) {
    if (auto error = config_write_error(write_config_file(*running_path, config.config_text),
                                        "Failed to write sing-box runtime config", *running_path)) {
      return std::unexpected(std::move(*error));
    }
  }
  // Needed for unchanged files as well: they skipped write_config_file and its fchmod, so a mode
  // that was widened in the meantime is narrowed here.
  restrict_file_permissions(copy_path);
  restrict_file_permissions(*running_path);
  // Comes after both writes, so a failed write returns before old copies are pruned.
  cleanup_expired_configs(*cache_dir);

  log::info(log_target(), "[sing-box] Generated runtime config: path={} mode={} node={}", running_path->string(),
            selection::mode_key_text(config.mode), config.node_id.value_or(""));
  return RuntimeConfigFile{*running_path, config.has_tun, config.has_mixed};
}

}  // namespace taloma::singbox
