/*
 * Builds the probe's configuration, starts the engine process on it and tracks it in one slot of
 * the state. acquire_latency_probe reuses or replaces the recorded probe; a new one passes through
 * rendering, writing, spawning and a readiness wait before it is recorded. The generation on the
 * record ties it to the latest test, so an idle timer from an earlier test leaves it alone.
 * Acquiring, idle stop and forced stop take the lifecycle lock first and the slot lock second, and
 * hold the slot lock just long enough to read or change the record.
 */
#include "latency_probe/probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "control_api/client.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "crypto/app_data.hpp"
#include "http/client.hpp"
#include "latency_probe/settings.hpp"
#include "rt/task.hpp"
#include "node_outbound/outbound.hpp"
#include "singbox/config.hpp"
#include "singbox/control_api_secret.hpp"
#include "singbox/download.hpp"
#include "vpn_process/process.hpp"

namespace taloma::latency_probe {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kProbeTarget = log::module_target("latency_probe");

// The child is gone for good afterwards: no process and no zombie stay behind.
void kill_and_reap(state::TrackedProcess& child) {
  vpn_process::kill_process(child);
  // A recorded exit status means there is nothing left to collect, and waitpid() with 0 or a
  // negative pid would wait for other children.
  if (child.exit_status || child.pid <= 0) return;
  int status = 0;
  pid_t r;
  // A signal can interrupt the wait with EINTR; giving up then would leave a zombie.
  do {
    r = ::waitpid(child.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == child.pid) child.exit_status = status;
}

void stop_record(const state::BridgeState& state, state::LatencyProbeRecord& record, std::string_view trigger) {
  (void)vpn_process::terminate_tracked_process(record.child, trigger, latency_settings(state).stop);
}

// Every missing folder on the way, each made 0700; folders already there are left as they are.
std::optional<std::string> create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return std::nullopt;
  // Parents come first, since mkdir() makes one level; the comparison with dir ends the recursion
  // at the root, whose parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto failed = create_private_dirs(dir.parent_path())) return failed;
  }
  // EEXIST is accepted because someone else may create the folder between the check and this call;
  // a plain file of that name also gives EEXIST, which the next check turns into an error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
  if (!fs::is_directory(dir, ec)) return std::string("not a directory");
  return std::nullopt;
}

}  // namespace

core::Result<std::optional<std::string>> render_latency_probe_config(const json& login_session,
                                                                     std::optional<std::int64_t> product_sid,
                                                                     std::string_view controller) {
  if (auto secret = singbox::require_control_api_secret(); !secret) return std::unexpected(std::move(secret.error()));
  const json* package = singbox::find_selected_product(login_session, product_sid);
  if (!package) return std::optional<std::string>{};
  json outbounds = json::array();
  node_outbound::NodeIdClaims claims;  // a repeated id would sink the probe's configuration
  // A node whose claim is refused or that yields no outbound is skipped, so the list can end up
  // empty.
  for (const json* node : node_outbound::product_nodes(*package)) {
    if (!claims.claim(*node)) continue;
    // The name must match the tag of the DNS server declared in config below.
    if (auto outbound = node_outbound::build_node_outbound(*package, *node, "dns_resolver"))
      outbounds.push_back(std::move(*outbound));
  }
  const json config = {
      {"dns", {{"servers", json::array({{{"server", "1.1.1.1"}, {"tag", "dns_resolver"}, {"type", "udp"}}})}}},
      {"experimental",
       {{"clash_api", {{"external_controller", std::string(controller)}, {"secret", singbox::control_api_secret()}}}}},
      {"inbounds", json::array()},
      {"log", {{"level", "warn"}}},
      {"outbounds", std::move(outbounds)},
  };
  auto text = singbox::encode_config_json(config, "Failed to encode rendered latency probe config");
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

core::Result<fs::path> latency_probe_config_path() { return crypto::app_data_path("sing-box/latency-probe/config.json"); }

core::AppError probe_config_dir_error(std::string_view reason, const fs::path& path) {
  return core::make_app_error("SINGBOX_CONFIG_WRITE_FAILED", "Failed to prepare latency probe config directory",
                              json{{"path", path.string()}, {"reason", std::string(reason)}});
}

core::AppError probe_config_write_error(std::string_view reason, const fs::path& path) {
  return core::make_app_error("SINGBOX_CONFIG_WRITE_FAILED", "Failed to write latency probe config",
                              json{{"path", path.string()}, {"reason", std::string(reason)}});
}

core::Status write_latency_probe_config(const fs::path& path, std::string_view text) {
  const fs::path dir = path.parent_path();
  // Done before the write, which is told not to create parents, so missing folders get 0700 rather
  // than a mode of the writer's choosing.
  if (auto failed = create_private_dirs(dir)) return std::unexpected(probe_config_dir_error(*failed, dir));

  // It holds the control secret: 0600 exactly from its creation on.
  auto written = core::write_file_atomically(path, text, {.mode = 0600, .create_parents = false});
  if (!written) return std::unexpected(probe_config_write_error(written.error().reason(), path));
  return {};
}

core::Result<state::TrackedProcess> start_latency_probe(state::BridgeState& state, const fs::path& config_path) {
  auto binary = singbox::ensure_singbox_binary(state, http::get_external_client());
  if (!binary) return std::unexpected(std::move(binary.error()));
  if (auto ok = vpn_process::check_binary_executable(*binary); !ok) return std::unexpected(std::move(ok.error()));
  auto child = vpn_process::spawn_singbox_process(*binary, config_path, kProbeProcessName);
  if (!child) return std::unexpected(std::move(child.error()));
  // Attached before the settle wait, so output from a child that dies early is still picked up.
  vpn_process::spawn_output_readers(*child, kProbeStdoutTag, kProbeStderrTag);
  (void)rt::sleep_ms(latency_settings(state).settle_ms);
  if (auto alive = vpn_process::check_process_after_start(*child, kProbeProcessName); !alive) {
    kill_and_reap(*child);
    return std::unexpected(std::move(alive.error()));
  }
  return std::move(*child);
}

core::Status acquire_latency_probe(state::BridgeState& state, const json& login_session, std::optional<std::int64_t> key,
                                   std::uint64_t generation) {
  // Held to the end of the function, so concurrent callers queue: a second caller with the same
  // key finds the first one's running probe and reuses it.
  auto lifecycle = state.latencyProbeLifecycle.lock();
  if (!lifecycle) {
    return core::app_error("VPN_START_FAILED", fmt::format("Failed to start {} process", kProbeProcessName),
                           json{{"reason", "the latency test was cancelled"}});
  }
  std::optional<state::LatencyProbeRecord> displaced;
  {
    auto slot = state::lock_latency_probe(state);
    // Two empty keys compare equal as well. Reuse moves the tag on: with 4 replaced by 5, the
    // timer for 4 finds 5 and does nothing, and the timer for 5 does the stopping.
    if (*slot && (*slot)->key == key && state::child_is_running((*slot)->child)) {
      (*slot)->generation = generation;
      return {};
    }
    displaced = std::exchange(*slot, std::nullopt);
  }
  // Awaited, so the new probe never meets the old one on the controller's port.
  if (displaced) stop_replaced_latency_probe(state, std::move(*displaced));

  const LatencySettings& settings = latency_settings(state);
  // The old probe is gone by now, so a failure from here on leaves the slot empty.
  auto rendered = render_latency_probe_config(login_session, key, settings.controller);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  if (!*rendered) return core::app_error("SINGBOX_CONFIG_NOT_FOUND", "No package found for the selected product");
  auto path = latency_probe_config_path();
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto written = write_latency_probe_config(*path, **rendered); !written) return std::unexpected(std::move(written.error()));

  auto child = start_latency_probe(state, *path);
  if (!child) return std::unexpected(std::move(child.error()));
  // The child stays local until it answers, so the slot never shows a probe that is still
  // starting.
  if (auto ready = control_api::wait_clash_api_ready(state.shared_client, latency_probe_base_url(state),
                                                     kProbeReadyLabel, settings.ready);
      !ready) {
    kill_and_reap(*child);
    return std::unexpected(std::move(ready.error()));
  }
  *state::lock_latency_probe(state) = state::LatencyProbeRecord{key, std::move(*child), generation};
  return {};
}

void latency_probe_idle_stop(std::shared_ptr<state::BridgeState> state, std::uint64_t generation) {
  // Slept without the lifecycle lock, which would otherwise block starts for the whole idle time.
  if (!rt::sleep_ms(latency_settings(*state).idle_ms)) return;
  auto lifecycle = state->latencyProbeLifecycle.lock();
  if (!lifecycle) return;
  std::optional<state::LatencyProbeRecord> taken;
  {
    auto slot = state::lock_latency_probe(*state);
    // Taking the record out under the slot lock decides who stops the process: others then find
    // the slot empty.
    if (*slot && (*slot)->generation == generation) taken = std::exchange(*slot, std::nullopt);
  }
  if (taken) stop_record(*state, *taken, "latency-probe-idle");
}

void spawn_latency_probe_idle_stop(std::shared_ptr<state::BridgeState> state, std::uint64_t generation) {
  // The task owns a reference to the state, which keeps it alive through the idle wait.
  rt::spawn([state = std::move(state), generation]() mutable { latency_probe_idle_stop(std::move(state), generation); },
            "latency_probe_idle_stop");
}

void stop_replaced_latency_probe(const state::BridgeState& state, state::LatencyProbeRecord record) {
  stop_record(state, record, "latency-probe-replace");
}

void force_stop_latency_probe(state::BridgeState& state) {
  state.latencyProbeGeneration.fetch_add(1);
  // A start in progress finishes first (bounded by its readiness wait); its probe is then ours
  // to stop. Outside a task this wait cannot be cancelled.
  auto lifecycle = state.latencyProbeLifecycle.lock();
  // Reached with or without the lifecycle lock. Stopping happens after the slot lock is released,
  // so readers of the slot do not wait for the process to end.
  std::optional<state::LatencyProbeRecord> taken;
  {
    auto slot = state::lock_latency_probe(state);
    taken = std::exchange(*slot, std::nullopt);
  }
  if (taken) stop_record(state, *taken, "latency-probe-force-stop");
  if (!lifecycle) log::warn(kProbeTarget, "[latency-probe] Force stop went ahead without waiting for a probe start");
}

}  // namespace taloma::latency_probe
