#pragma once

// The privileged helper that runs the engine as root in TUN mode: the shipped script, its
// root-owned installation beside root-owned copies of the engine and of our configuration
// checker (engine-config-check, which the helper runs on every configuration and for its lock),
// the sudoers rule that lets the current account run its start, stop and status without a
// password, and the blocking jobs of the VPN runtime. Every program runs through
// core::run_command_with_timeout with its path from core::Environment. Nothing here keeps state
// in memory: the installed files and sudo's answer are the state, checked again before every
// start and stop.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "platform/admin_shell.hpp"

namespace taloma::state {
class BridgeState;
}

namespace taloma::platform {

inline constexpr std::string_view kHelperFileName = "mac_service.sh";
// Our program that root runs on every configuration before its engine does; shipped beside the
// helper and installed beside it.
inline constexpr std::string_view kCheckerFileName = "engine-config-check";
inline constexpr std::uint32_t kSudoCheckTimeoutSecs = 3;
inline constexpr std::uint32_t kHelperStatusTimeoutSecs = 3;
inline constexpr std::uint32_t kHelperTimeoutSecs = 20;

// <privileged_helper_root>/com.taloma.desktop and the files in it.
std::filesystem::path installed_helper_dir();
std::filesystem::path installed_helper_path();
// The engine root runs: a copy of the user's engine, installed once it matched its digest.
std::filesystem::path installed_engine_path();
std::filesystem::path installed_checker_path();
// <sudoers_dir>/com_taloma_desktop, and the older name with "-" that an update removes.
std::filesystem::path sudoers_rule_path();
std::filesystem::path older_sudoers_rule_path();

// Where the shipped helper may be, in order. Without `development` only the two inside the
// resource folder (none when it is empty); with it also the source tree's copy and the one
// relative to the working folder, which another account may control.
std::vector<std::filesystem::path> helper_script_candidates(const std::string& resource_dir, bool development);
// The first candidate that exists; MAC_RUNTIME_SCRIPT_NOT_FOUND. Development candidates only in
// builds configured with TALOMA_DEV_HELPER_PATHS.
core::Result<std::filesystem::path> locate_helper_script();
// The checker shipped beside the located helper; MAC_RUNTIME_SCRIPT_NOT_FOUND when it is not there.
core::Result<std::filesystem::path> locate_checker();

// Not empty; an ASCII letter or "_" first, then ASCII letters, digits, "_", "-" or "."; nothing trimmed.
bool is_valid_sudoers_user(std::string_view name);
// The account the rule names: that of the real user id `uid`. Only when `uid` is root does a
// valid SUDO_USER count, as that is how sudo reports who ran it. SUDOERS_USER_INVALID.
core::Result<std::string> sudoers_user(uid_t uid);
// The sudoers form of a word: white space and , : = \ * ? [ ] # preceded by a backslash (an
// unescaped "#" would end the rule there as a comment). As a `pattern` (arguments sudo matches
// with fnmatch, as it does once they hold a wildcard character) a backslash is written twice so.
std::string sudoers_escape(std::string_view word, bool pattern = false);
// The rule file's three lines; each command matches exactly its own arguments, whatever
// characters the paths hold.
std::string sudoers_rule_text(const std::string& user, const std::filesystem::path& engine,
                              const std::filesystem::path& config);

// The user's engine and running configuration that every start passes and the rule names.
struct EngineFiles {
  std::filesystem::path binary;
  std::filesystem::path config;
};
// Errors: the data folder's, SINGBOX_BINARY_PLATFORM_UNSUPPORTED.
core::Result<EngineFiles> privileged_engine_files();
// The digest the configuration gives for this platform's engine: RUNTIME_CONFIG_NOT_READY,
// SINGBOX_BINARY_CONFIG_MISSING, SINGBOX_BINARY_PLATFORM_UNSUPPORTED.
core::Result<std::string> configured_engine_sha256(state::BridgeState& state);

// A start needs the engine copy to equal the user's engine; a stop needs only the rule and helper.
enum class BootstrapFor { Start, Stop };

// Makes sure the rule, the current helper and checker and (for a start) the engine copy are
// installed; prompts through `admin` only when they are not. Before any prompt a start refuses an
// engine that does not match the configured digest (SINGBOX_BINARY_CHECKSUM_MISMATCH, or the
// digest's own error); a stop then installs without the copy. The administrator script carries
// the rule text and the SHA-256 of every file it installs: root copies each into a root-only
// folder of its own, hashes its copy and installs only a matching one, after refusing a folder
// chain to the installed helper folder that holds a link or a folder another account can write.
// Blocks up to 3 s + 120 s.
core::Status ensure_privileged_bootstrap(state::BridgeState& state, AdminShell& admin,
                                         BootstrapFor purpose = BootstrapFor::Start);

// sudo -n bash <installed helper> -m <mode> [-b <engine> -c <config>]. "start"/"stop": whether
// the helper exited 0. "status": whether the engine runs; exit 1 with "stopped" is no, anything
// else MAC_RUNTIME_STATUS_FAILED. MAC_RUNTIME_COMMAND_FAILED when sudo could not run or ran past
// 3 s (status) or 20 s; VALIDATION_ERROR for a start without both paths.
core::Result<bool> run_privileged_helper(std::string_view mode, const std::optional<std::filesystem::path>& engine,
                                         const std::optional<std::filesystem::path>& config);

// Blocking jobs (one blocking-pool thread each).
// Bootstrap, then the helper's start; MAC_RUNTIME_START_FAILED when it exits non-zero.
core::Status privileged_start_job(state::BridgeState& state, AdminShell& admin, const std::filesystem::path& engine,
                                  const std::filesystem::path& config);
// Bootstrap, then the helper's stop; MAC_RUNTIME_STOP_FAILED when it exits non-zero.
core::Status privileged_stop_job(state::BridgeState& state, AdminShell& admin);
// The helper's status; every error counts as not running. Never prompts.
bool privileged_status_job();
// Not running at once when the helper was never installed; else the helper's status, errors
// included, except that a status sudo refuses this account (its rule was replaced by another
// account's) counts as not running while no TUN guard exists (logged once). Never prompts.
core::Result<bool> privileged_status_if_installed();
// privileged_status_if_installed on the blocking pool; STORE_BLOCKING_TASK_FAILED when it threw.
core::Result<bool> query_runtime_status_task();

}  // namespace taloma::platform
