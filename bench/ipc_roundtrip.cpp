// Page -> back end -> page round trip of a trivial ipc_invoke call in the real webview: through
// the application's own invoke handler and dispatcher, and beside it over the bare transport.
// Usage: bench_ipc_roundtrip [calls]   (starts its own Xvfb when DISPLAY is not set)
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "commands/ipc_invoke.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/xvfb.hpp"
#include "state/bridge_state.hpp"

using namespace taloma::shell;

namespace {

std::string page(int calls) {
  return fmt::format(R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async () => {{
  const I = window.__WEVRA_INTERNALS__;
  // The page clock is coarse (about 1 ms), so calls are timed in batches of 25 and each
  // batch gives one per-call figure.
  const run = async (channel, n) => {{
    const out = [];
    for (let i = 0; i < n; i += 25) {{
      const t0 = performance.now();
      for (let k = 0; k < 25; k++) await I.invoke('ipc_invoke', {{ request: {{ channel }} }});
      out.push((performance.now() - t0) / 25);
    }}
    return out;
  }};
  await run('bench:inline', 200);
  const t0 = performance.now();
  const inline = await run('bench:inline', {0});
  const inlineTotal = performance.now() - t0;
  await run('bench:worker', 200);
  const t1 = performance.now();
  const worker = await run('bench:worker', {0});
  const workerTotal = performance.now() - t1;
  // A channel the dispatcher does not know: the whole application path, task and envelope
  // included, with no handler work of its own.
  await run('bench:dispatcher', 200);
  const t2 = performance.now();
  const dispatcher = await run('bench:dispatcher', {0});
  const dispatcherTotal = performance.now() - t2;
  await I.invoke('bench_done', {{ inline, inlineTotal, worker, workerTotal, dispatcher, dispatcherTotal }});
}})();
</script></body></html>)HTML",
                     calls);
}

// One long-lived thread standing in for the application's task runtime.
class Worker {
 public:
  Worker() : t_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  void push(std::function<void()> f) {
    {
      std::lock_guard l(m_);
      q_.push_back(std::move(f));
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return stop_ || !q_.empty(); });
        if (stop_ && q_.empty()) return;
        f = std::move(q_.front());
        q_.pop_front();
      }
      f();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::thread t_;
};

void summary(const char* name, std::vector<double> v, double total) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1)))]; };
  std::printf("%-28s batches=%zu median=%.3f ms p10=%.3f ms p90=%.3f ms mean=%.3f ms\n", name, v.size(), at(0.5),
              at(0.1), at(0.9), total / (25.0 * static_cast<double>(v.size())));
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  taloma::shell::testing::VirtualDisplay display;
  std::string why;
  if (!display.start(why)) {
    std::fprintf(stderr, "no display: %s\n", why.c_str());
    return 1;
  }
  Worker worker;
  const std::string envelope = R"({"ok":true,"data":null,"error":null})";
  std::promise<nlohmann::json> result;
  Builder b;
  b.backend(gtk::make_backend()).manage<taloma::state::BridgeState>(
      std::make_shared<taloma::state::BridgeState>(taloma::http::Client{}));
  b.invoke_handler([&](const AppHandle& app, Invoke& call) {
    if (call.command == "bench_done") {
      result.set_value(std::get<nlohmann::json>(call.body));
      call.resolver.resolve(nullptr);
      app.exit(0);
      return true;
    }
    if (call.command != "ipc_invoke") return false;
    const auto& args = std::get<nlohmann::json>(call.body);
    const auto& channel = args["request"]["channel"];
    if (channel == "bench:worker") {
      worker.push([r = call.resolver, &envelope] { r.resolve_json_text(envelope); });
    } else if (channel == "bench:inline") {
      call.resolver.resolve_json_text(envelope);
    } else {
      return taloma::commands::invoke_handler(app, call);
    }
    return true;
  });
  const std::string html = page(calls);
  auto ctx = build_application_context([&](std::string_view path) -> std::optional<Asset> {
    if (path != "/index.html") return std::nullopt;
    return Asset{html, "text/html", {{"Content-Security-Policy", "default-src 'self'; script-src 'unsafe-inline'"}}};
  });
  ctx.grants.push_back({"bench_done", "main", ExecutionContext::Local});
  auto app = b.build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().message.c_str());
    return 1;
  }
  app->run();
  auto f = result.get_future();
  if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return 1;
  auto j = f.get();
  std::printf("ipc_invoke round trip per call, page -> back end -> page (WebKitGTK %u.%u.%u), %d calls:\n",
              webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(), calls);
  summary("answered on the main thread", j["inline"].get<std::vector<double>>(), j["inlineTotal"].get<double>());
  summary("answered from a worker", j["worker"].get<std::vector<double>>(), j["workerTotal"].get<double>());
  summary("invoke handler + dispatcher", j["dispatcher"].get<std::vector<double>>(), j["dispatcherTotal"].get<double>());
  return 0;
}
