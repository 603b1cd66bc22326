// Median time of one tray refresh with 200 nodes: when nothing changed (the snapshot is built and
// compared) and when everything is rebuilt (menu, icon, symbols).
// Usage: bench_tray_refresh [rounds]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/environment.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless.hpp"
#include "tray/refresh.hpp"
#include "tray/status_item/recording_backend.hpp"
#include "tray/traffic_title.hpp"

using namespace taloma;

namespace {

// An empty list gives 0, and an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  // mkdtemp writes the final name over the X characters, so this must be a writable array. HOME is
  // pointed at the folder before the environment is built, so code reading HOME from then on finds
  // the scratch folder.
  char home[] = "/tmp/taloma-bench-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  ::setenv("HOME", home, 1);
  auto env = std::make_shared<core::Environment>(core::production_environment());
  env->resource_dir = std::string(TALOMA_SOURCE_DIR) + "/resources";
  core::set_environment(env);

  auto state = std::make_shared<state::BridgeState>(http::Client{});
  auto lists = std::make_shared<state::TrayPackageNodes>();
  state::TrayPackage package{1, {}};
  // Every third node is US and the others JP, which makes 67 and 133.
  for (int i = 0; i < 200; ++i) {
    package.nodes.push_back({"node-" + std::to_string(i), "Node " + std::to_string(i), i % 3 ? "JP" : "US"});
  }
  lists->packages.push_back(std::move(package));
  *state->trayPackageNodes.lock().guard = lists;
  // Only even nodes get a latency, for example 50 for node-10, so the menu has nodes with and
  // without one.
  for (int i = 0; i < 200; i += 2) (*state->trayNodeLatency.lock().guard)["node-" + std::to_string(i)] = 40 + i;

  auto backend = shell::headless::make_backend();
  auto registry = std::make_shared<tray::TrayRegistry>(std::make_shared<tray::RecordingStatusItemBackend>());
  shell::Builder builder;
  builder.backend(backend).manage<state::BridgeState>(state).manage<tray::TrayRegistry>(registry);
  auto app = builder.build(shell::build_application_context());
  if (!app) return 1;
  // The loop gets its own thread because this one hands it work and later asks it to exit.
  std::thread loop([&] { (void)app->run([](const shell::AppHandle&, shell::RunEvent&) {}); });
  backend->wait_until_running();
  const auto handle = app->handle();

  std::vector<double> unchanged, rebuilt;
  (void)handle.run_on_main([&] {
    (void)registry->create(handle, {tray::kTrayId, {}});
    (void)tray::refresh_tray(handle);
    // A refresh has already run before the first round, so the first timed one finds a snapshot to
    // compare with.
    for (int i = 0; i < rounds; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      (void)tray::refresh_tray(handle);
      unchanged.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      // Without a stored snapshot the next refresh has nothing to compare and rebuilds everything.
      // The reset stays outside the timed part, and the rebuild leaves a snapshot for the next
      // round.
      state->lastTraySnapshot.lock().guard->reset();
      t0 = std::chrono::steady_clock::now();
      (void)tray::refresh_tray(handle);
      rebuilt.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    tray::stop_traffic_title_task(*state);
  });
  std::printf("tray refresh, 200 nodes, %d rounds: unchanged median %.1f us, full rebuild median %.1f us\n", rounds,
              median(unchanged), median(rebuilt));
  // The join would not return without this exit, and the scratch folder is removed only after the
  // loop has ended.
  handle.exit(0);
  loop.join();
  std::filesystem::remove_all(home);
  return 0;
}
