/*
 * Starts the VPN engine in one of two ways: through the privileged helper with a TUN inbound, or
 * as a tracked child process with a mixed inbound for the system proxy. Both share the first half:
 * load login, settings and selection, stop a previous runtime, fetch engine and templates, and
 * render the configuration. They then record the runtime, launch it and wait for its control
 * interface before the status becomes Connected. Once the status has been set to Connecting, each
 * failure goes through Attempt::fail, which stops and clears what the attempt left.
 */
#include "runtime/vpn_start.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "control_api/client.hpp"
#include "core/log.hpp"
#include "rt/store_task.hpp"
#include "rt/task.hpp"
#include "runtime/vpn_services.hpp"
#include "runtime/vpn_stop.hpp"
#include "runtime_config/runtime_config.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "singbox/download.hpp"
#include "singbox/engine_files.hpp"
#include "singbox/render_task.hpp"
#include "singbox/template_download.hpp"
#include "store/store_tasks.hpp"
#include "vpn_process/active_runtime.hpp"
#include "vpn_process/guard.hpp"
#include "vpn_process/process.hpp"
#include "vpn_status/status.hpp"

namespace taloma::runtime {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using vpn_process::RuntimeKind;
using vpn_status::emit_vpn_status;
using vpn_status::reset_traffic_baseline;
using vpn_status::vpn_status_result;

const std::string kVpnTarget = log::module_target("vpn_process");
const std::string kPlatformTarget = log::module_target(log::kPlatformModule);
constexpr std::string_view kEngineName = "sing-box";

core::Status provision_templates(state::BridgeState& state, const http::Client& external) {
  for (auto region : singbox::kTemplateRegions) {
    auto path = singbox::region_template_path(singbox::region_template_file_name(region));
    if (!path) return std::unexpected(std::move(path.error()));
    // One missing template is enough to hand over to the download; when the files are all there,
    // nothing is fetched. Only their presence is looked at, not their content.
    if (!singbox::path_exists(*path)) return singbox::ensure_singbox_templates(state, external);
  }
  return {};
}

// The helper refuses an engine whose digest differs from the configured one, so a TUN start
// replaces such an engine while a configuration is loaded.
core::Result<fs::path> refresh_engine_for_tun(state::BridgeState& state, const http::Client& external,
                                              fs::path binary) {
  // Without a platform key, a loaded configuration or an entry for this platform there is no
  // digest to compare with, so the engine at hand is kept.
  const auto key = singbox::singbox_platform_key();
  if (!key) return binary;
  auto config = runtime_config::runtime_app_config(state);
  if (!config) return binary;
  auto entry = config->singboxBinaries.find(*key);
  if (entry == config->singboxBinaries.end() || singbox::file_matches_sha256(binary, entry->second.sha256)) {
    return binary;
  }
  return singbox::download_and_install_binary(state, external, entry->second, binary);
}

// Holds references to start_vpn's own arguments, so it must not outlive that call. It is created
// once the runtime kind is known, because the kind decides which guard a failure clears.
struct Attempt {
  const std::shared_ptr<state::BridgeState>& shared;
  state::BridgeState& state;
  RuntimeKind kind;

  // Stops what the attempt may have left, then reports the failure's code. `started_nothing`:
  // the attempt is known to have left no engine, so only its records go, without a stop.
  core::Result<json> fail(core::AppError error, bool started_nothing = false) {
    auto stopped = started_nothing ? core::Result<bool>(true) : stop_active_runtime(shared);
    // Only a confirmed stop clears the records. An error and a plain false both keep the record,
    // the guard and `runtimeActive`, since an engine may still be running and the guard is what a
    // later recovery works from.
    if (stopped && *stopped) {
      vpn_process::clear_active_runtime(state);
      (void)(kind == RuntimeKind::PrivilegedTun ? vpn_process::clear_tun_runtime_guard()
                                                : vpn_process::clear_system_proxy_guard());
      state.runtimeActive.exchange(false);
      reset_traffic_baseline(state);
    } else {
      log::warn(kVpnTarget,
                "[vpn] Could not confirm the runtime stopped after a failed start attempt (error={}); leaving "
                "tracking state in place for crash recovery",
                error.code);
    }
    state.vpnStopping.exchange(false);
    // The code is read here, before the error is moved into the return value.
    emit_vpn_status(state, state::VpnState::Error, error.code);
    return std::unexpected(std::move(error));
  }
};

core::Status wait_clash_api_after_start(const http::Client& client, const VpnServices& services) {
  return control_api::wait_clash_api_ready(client, control_api::clash_api_base_url(), kEngineName, services.ready_wait);
}

}  // namespace

core::Status check_tun_inbound(const fs::path& config, bool has_tun) {
  if (has_tun) return {};
  return core::app_error("TUN_CONFIG_REQUIRED", "Privileged TUN runtime requires a TUN inbound.",
                         json{{"configPath", config.string()}});
}

core::Status check_system_proxy_inbounds(const fs::path& config, bool has_tun, bool has_mixed) {
  // The TUN test comes first, so a configuration with both inbounds is refused for its TUN inbound
  // and not accepted for its mixed one.
  if (has_tun) {
    return core::app_error("SYSTEM_PROXY_CONFIG_INVALID", "System proxy runtime config must not contain a TUN inbound.",
                           json{{"configPath", config.string()}});
  }
  if (!has_mixed) {
    return core::app_error("SYSTEM_PROXY_CONFIG_INVALID", "System proxy runtime config requires a mixed inbound.",
                           json{{"configPath", config.string()}});
  }
  return {};
}

core::Status check_process_after_start(state::ChildProcess& child, std::string_view name) {
  // A status already stored means the child has been reaped; a second waitpid on it would fail, so
  // the stored value is used.
  if (!child.exit_status) {
    int raw = 0;
    pid_t r;
    do {
      // WNOHANG makes the call return at once: 0 while the child still runs, which is the success
      // case here, or its pid once it has ended. An interrupted call is repeated.
      r = ::waitpid(child.pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return {};
    if (r < 0) {
      return core::app_error("VPN_START_FAILED", fmt::format("Failed to inspect {} process after start", name),
                             json{{"reason", std::strerror(errno)}});
    }
    child.exit_status = raw;
  }
  const int raw = *child.exit_status;
  // An exit with code 1 is reported as 1. A child ended by a signal has no exit code and is
  // reported as null.
  const json status = WIFEXITED(raw) ? json(WEXITSTATUS(raw)) : json(nullptr);
  return core::app_error("VPN_START_FAILED", fmt::format("{} exited immediately after start", name),
                         json{{"status", status}});
}

bool query_privileged_runtime(state::BridgeState& state) {
  // An active runtime answers without asking the helper. Otherwise a job that fails counts as not
  // running, just like one that answers false.
  if (state.runtimeActive.load()) return true;
  auto job = vpn_services(state).privileged_status_job;
  auto running = rt::run_store_task<bool>([job]() -> core::Result<bool> { return job(); });
  return running && *running;
}

bool probe_previous_runtime(state::BridgeState& state, const http::Client& client) {
  auto verdict = control_api::probe_runtime_health(client, state, vpn_services(state).query_runtime_status_task);
  // Connecting counts as a runtime too, so one that is only partly up is still stopped before a
  // new start. A failed probe counts as none.
  return verdict && (verdict->state == state::VpnState::Connecting || verdict->state == state::VpnState::Connected);
}

core::Result<json> start_vpn(const std::shared_ptr<state::BridgeState>& handle, const http::Client& client) {
  auto& state = *handle;
  const auto services = vpn_services(state);
  services.cancel_connect_latency_report(state);
  services.force_stop_latency_probe(state);
  // The guard lives until the function returns, so the selection lock is held through the
  // downloads, the launch and the wait for readiness.
  auto selection_guard = state.selectionLock.lock();
  if (!selection_guard) return core::app_error("VPN_START_FAILED", "The start was cancelled");

  auto cache = selection::store_cache_handle(handle);
  // The checks from here to the selection return their errors directly: this function has not yet
  // touched a previous runtime or the status, so there is nothing for Attempt::fail to undo.
  auto login = store::load_login_cache_task(cache);
  if (!login) return std::unexpected(std::move(login.error()));
  if (!*login) return core::app_error("AUTH_REAUTH_REQUIRED", "Please login again to continue");
  auto settings = selection::load_user_settings_task(cache);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto selected = selection::load_effective_selection(handle);
  if (!selected) return std::unexpected(std::move(selected.error()));
  const selection::UserSelection user_selection = selected->first;

  const std::string profile_id = user_selection.nodeId.value_or("default");
  const RuntimeKind kind =
      settings->proxyMode == selection::ProxyMode::SystemProxy ? RuntimeKind::LocalSystemProxy : RuntimeKind::PrivilegedTun;
  Attempt attempt{handle, state, kind};

  state.vpnStopping.exchange(false);
  emit_vpn_status(state, state::VpnState::Connecting, std::nullopt);

  const bool had_active_runtime = vpn_process::active_runtime_snapshot(state).has_value();
  const bool helper_running = query_privileged_runtime(state);
  // The three looks are taken separately, not as one short-circuited chain, because `alive` is
  // needed on its own below. Any one of them is enough to require a stop.
  const bool alive = probe_previous_runtime(state, client);
  if (had_active_runtime || helper_running || alive) {
    if (alive) state.runtimeActive.exchange(true);
    // The stop has three outcomes: an error fails the attempt with that error, false fails it as
    // unconfirmed, and only true lets the new start go on.
    auto stopped = stop_active_runtime(handle);
    if (!stopped) return attempt.fail(std::move(stopped.error()));
    if (!*stopped) {
      return attempt.fail(core::make_app_error("VPN_STOP_UNCONFIRMED",
                                               "Could not confirm the previous VPN process stopped before starting a new one"));
    }
    state.runtimeActive.exchange(false);
    reset_traffic_baseline(state);
    // Sent again so that the status reads Connecting during the downloads, whatever the stop left
    // there.
    emit_vpn_status(state, state::VpnState::Connecting, std::nullopt);
  }

  // Both downloads share the external client; the templates run on a task of their own.
  const http::Client& external = http::get_external_client();
  // The task writes its result here while this thread fetches the engine. It may be read only
  // after `templates_task.wait()`.
  auto templates = std::make_shared<core::Status>();
  auto templates_task = rt::spawn([templates, handle, &external] { *templates = provision_templates(*handle, external); },
                                  "vpn-templates");
  // A failure is held back until the templates task has been waited for, so the task does not run
  // on after the start has returned. If both downloads fail, the templates' error is the one
  // reported.
  auto binary = singbox::ensure_singbox_binary(state, external);
  if (binary && kind == RuntimeKind::PrivilegedTun) binary = refresh_engine_for_tun(state, external, *binary);
  templates_task.wait();
  if (!*templates) return attempt.fail(std::move(templates->error()));
  if (!binary) return attempt.fail(std::move(binary.error()));

  // Tells a thrown exception from an error the renderer returned: the lambda sets it and throws
  // on, and the check below then reports STORE_BLOCKING_TASK_FAILED instead of the task's own
  // error.
  auto panicked = std::make_shared<bool>(false);
  auto rendered = rt::run_store_task<std::optional<singbox::RuntimeConfigFile>>(
      [panicked, s = *settings, user_selection, l = **login]() -> singbox::RenderTaskOutcome {
        try {
          return singbox::render_runtime_config_task(s, user_selection, l);
        } catch (...) {
          *panicked = true;
          throw;
        }
      });
  if (!rendered) {
    if (*panicked) {
      return attempt.fail(core::make_app_error("STORE_BLOCKING_TASK_FAILED", "A background config task panicked"));
    }
    return attempt.fail(std::move(rendered.error()));
  }
  // The render can succeed and still yield no file; that is a failure of its own, kept apart from
  // a render error.
  if (!*rendered) {
    return attempt.fail(core::make_app_error("SINGBOX_CONFIG_NOT_FOUND",
                                             "Missing sing-box runtime config and no login cache available"));
  }
  const singbox::RuntimeConfigFile config = **rendered;

  if (kind == RuntimeKind::PrivilegedTun) {
    if (auto st = check_tun_inbound(config.path, config.has_tun); !st) return attempt.fail(std::move(st.error()));
    // Record and guard are written before the helper is asked to start, so a crash during the job
    // still leaves a trace of the runtime. Unlike the system proxy's guard below, a TUN guard that
    // cannot be written ends the start.
    const auto record = vpn_process::record_active_runtime(state, kind, profile_id, *binary, config.path);
    if (auto st = vpn_process::write_tun_runtime_guard(record); !st) return attempt.fail(std::move(st.error()));
    auto job = services.privileged_start_job;
    auto started = rt::run_store_task<void>(
        [job, handle, engine = *binary, path = config.path]() -> core::Status { return job(*handle, engine, path); });
    if (!started) {
      // A refused prompt or a missing helper script ends the job before the engine: when the
      // helper (asked without a prompt) runs nothing, a stop would only prompt again.
      auto running = services.query_runtime_status_task();
      // Only a clear "not running" skips the stop. If the helper's status is itself an error, the
      // engine's state is unknown and the failure goes through the full stop.
      return attempt.fail(std::move(started.error()), running && !*running);
    }
    if (auto st = wait_clash_api_after_start(client, services); !st) return attempt.fail(std::move(st.error()));
    // Set only once the control interface has answered, so a runtime that launched but is not
    // ready is not marked active.
    state.runtimeActive.exchange(true);
    state.vpnStopping.exchange(false);
    emit_vpn_status(state, state::VpnState::Connected, std::nullopt);
    log::info(kPlatformTarget, "[sing-box] {} privileged TUN runtime started profile={} binary={} config={}",
              log::kPlatformName, profile_id,
              binary->string(), config.path.string());
    services.start_selector_sync(handle, client);
    services.start_tun_watchdog(handle, client);
    return vpn_status_result(state);
  }

  if (auto st = check_system_proxy_inbounds(config.path, config.has_tun, config.has_mixed); !st) {
    return attempt.fail(std::move(st.error()));
  }
  if (auto st = vpn_process::check_binary_executable(*binary); !st) return attempt.fail(std::move(st.error()));
  // The slot holds one child. It must be empty before the spawn, because the assignment below
  // would replace a child that is still tracked.
  if (state::lock_vpn_process(state)->has_value()) {
    return attempt.fail(core::make_app_error("VPN_OPERATION_IN_PROGRESS", "A tracked runtime already exists"));
  }
  auto child = vpn_process::spawn_singbox_process(*binary, config.path, kEngineName);
  if (!child) return attempt.fail(std::move(child.error()));
  vpn_process::spawn_output_readers(*child, "stdout", "stderr");
  // Copied out before the child is moved into the shared slot; the guard, the log line and the
  // exit watcher need it afterwards.
  const pid_t pid = child->pid;
  *state::lock_vpn_process(state) = std::move(*child);
  // The engine may point the desktop's proxy at itself before its control interface answers: the
  // guard names it from now on, so a crash in that window leaves the start-up recovery something
  // to end and the proxy to switch off.
  const auto record = vpn_process::record_active_runtime(state, kind, profile_id, *binary, config.path);
  if (auto st = vpn_process::write_system_proxy_guard(record, static_cast<std::uint32_t>(pid)); !st) {
    log::warn(kVpnTarget, "[vpn] Failed to write system proxy guard: {}", core::debug_string(st.error()));
  }
  // Gives an engine that fails at once, for instance on a bad configuration, time to exit, so that
  // the check below reports its exit code instead of a readiness timeout. The default is 300 ms.
  rt::sleep_ms(services.settle_after_spawn_ms);
  {
    // The result is carried out of the inner block so that the process lock is released before
    // Attempt::fail runs its stop. If the slot has become empty, the value stays a success and the
    // readiness wait decides.
    core::Status alive_now;
    {
      auto guard = state::lock_vpn_process(state);
      if (guard->has_value()) alive_now = check_process_after_start(**guard, kEngineName);
    }
    if (!alive_now) return attempt.fail(std::move(alive_now.error()));
  }
  if (auto st = wait_clash_api_after_start(client, services); !st) return attempt.fail(std::move(st.error()));
  state.runtimeActive.exchange(true);
  state.vpnStopping.exchange(false);
  emit_vpn_status(state, state::VpnState::Connected, std::nullopt);
  log::info(kVpnTarget, "[sing-box] Process started pid={} profile={} binary={} config={}", pid, profile_id,
            binary->string(), config.path.string());
  // The watcher starts only after the status is Connected; until then this function notices an
  // early exit itself, through the check and the readiness wait above.
  vpn_process::spawn_process_exit_watcher(handle, pid);
  services.start_selector_sync(handle, client);
  return vpn_status_result(state);
}

}  // namespace taloma::runtime
