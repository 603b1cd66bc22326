// Page -> back end -> page round trip of a trivial ipc_invoke call in the real webview: through
// the application's own invoke handler and dispatcher, and beside it over the bare transport.
// Usage: bench_ipc_roundtrip [calls] [--contended]   (starts its own Xvfb when DISPLAY is not set)
// --contended adds a low-priority busy loop on every core for the whole run.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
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
#include "rt/scheduler.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/xvfb.hpp"
#include "state/bridge_state.hpp"

using namespace taloma::shell;

namespace {

// The text goes through fmt, so doubled braces stand for single ones and {0} is the call count:
// 4000 gives 40 rounds, each with one batch of 100 per channel. The first two batches per channel
// are warm-up and are not kept. slice(6) cuts "bench:" off the channel, so the result keys are
// inline, worker and dispatcher, which main reads back by those names.
std::string page(int calls) {
  return fmt::format(R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async () => {{
  const I = window.__WEVRA_INTERNALS__;
  // The page clock is coarse (about 1 ms), so calls are timed in batches of 100 and each
  // batch gives one per-call figure.
  const batch = async (channel) => {{
    const t0 = performance.now();
    for (let k = 0; k < 100; k++) await I.invoke('ipc_invoke', {{ request: {{ channel }} }});
    return (performance.now() - t0) / 100;
  }};
  // A channel the dispatcher does not know stands for the whole application path (task and
  // envelope included) with no handler work of its own.
  const channels = ['bench:inline', 'bench:worker', 'bench:dispatcher'];
  const idle = await I.invoke('bench_threads', {{}});
  for (const c of channels) for (let i = 0; i < 2; i++) await batch(c);
  // Interleaved rounds, the order turning each round, so a slow spell hits every path alike.
  const out = {{ inline: [], worker: [], dispatcher: [] }};
  for (let r = 0; r < Math.ceil({0} / 100); r++) {{
    for (let k = 0; k < 3; k++) {{
      const c = channels[(r + k) % 3];
      out[c.slice(6)].push(await batch(c));
    }}
  }}
  const burst = [];
  for (let i = 0; i < 200; i++) burst.push(I.invoke('ipc_invoke', {{ request: {{ channel: 'vpn:getStatus' }} }}));
  await Promise.all(burst);
  const afterBurst = await I.invoke('bench_threads', {{}});
  await new Promise((r) => setTimeout(r, 12000));
  const settled = await I.invoke('bench_threads', {{}});
  await I.invoke('bench_done', {{ ...out, idle, afterBurst, settled }});
}})();
</script></body></html>)HTML",
                     calls);
}

// Linux lists one entry per thread of this process, so the count takes in the threads of the
// libraries and any Contention loops too.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Busy loops at the lowest priority on every core: work that yields to the application but keeps
// the cores warm and contended, as a loaded desktop does.
class Contention {
 public:
  explicit Contention(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      loops_.emplace_back([this] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        // volatile makes each step a real memory access, so the compiler cannot drop the counting.
        volatile unsigned long sink = 0;
        while (!stop_.load(std::memory_order_relaxed)) sink = sink + 1;
      });
    }
  }
  // The flag must be set before the joins, because the loops have no other way to end.
  ~Contention() {
    stop_ = true;
    for (auto& t : loops_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
};

// One long-lived thread standing in for the application's task runtime.
class Worker {
 public:
  Worker() : t_([this] { loop(); }) {}
  // Setting stop_ under the lock keeps the worker from missing it between testing its condition
  // and going to sleep. Jobs still queued are run before the join returns.
  ~Worker() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  // May be called from any thread. Jobs run one at a time on the worker, in the order they were
  // pushed.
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
        // Stopping alone does not end the loop: it leaves only when the queue is empty as well, so
        // no accepted call goes unanswered.
        if (stop_ && q_.empty()) return;
        f = std::move(q_.front());
        q_.pop_front();
      }
      // The job runs after the lock is released, so a push from the main thread never waits for
      // it.
      f();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  // Declared last so that the mutex, the condition variable, the queue and the flag exist before
  // the thread starts to use them. Moving it up would break that.
  std::thread t_;
};

// Needs at least one value. main keeps the call count at 100 or more, so the page delivers at
// least one batch per path.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void summary(const char* name, const std::vector<double>& v) {
  auto sorted = v;
  std::sort(sorted.begin(), sorted.end());
  // Picks a measured value without interpolating, by cutting the index down: with 40 batches p10
  // is index 3, the median index 19 and p90 index 35.
  auto at = [&](double q) { return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * (sorted.size() - 1)))]; };
  std::printf("%-30s batches=%zu median=%.3f ms p10=%.3f ms p90=%.3f ms\n", name, v.size(), at(0.5), at(0.1), at(0.9));
}

// Medians of the per-round ratios (rounds are interleaved, so each ratio pairs neighbours in time).
double paired_ratio(const std::vector<double>& top, const std::vector<double>& bottom) {
  // The same index means the same round in both lists. The shorter length is the limit, so an
  // unpaired value would be ignored.
  std::vector<double> r;
  for (std::size_t i = 0; i < std::min(top.size(), bottom.size()); ++i) r.push_back(top[i] / bottom[i]);
  return median(r);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 4000;
  bool contended = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--contended") == 0) {
      contended = true;
    } else {
      // Below 100 is raised to 100, the size of one batch. Text that is no number becomes 0 in
      // atoi and so ends up at 100 too.
      calls = std::max(100, std::atoi(argv[i]));
    }
  }
  taloma::shell::testing::VirtualDisplay display;
  std::string why;
  if (!display.start(why)) {
    std::fprintf(stderr, "no display: %s\n", why.c_str());
    return 1;
  }
  std::optional<Contention> contention;
  // hardware_concurrency may return 0 when the count is unknown, and then one loop is started.
  if (contended) contention.emplace(std::max(1u, std::thread::hardware_concurrency()));
  Worker worker;
  // Both bare paths answer with this fixed text, so they spend no time building a reply and differ
  // only in the thread that answers.
  const std::string envelope = R"({"ok":true,"data":null,"error":null})";
  std::promise<nlohmann::json> result;
  Builder b;
  b.backend(gtk::make_backend()).manage<taloma::state::BridgeState>(
      std::make_shared<taloma::state::BridgeState>(taloma::http::Client{}));
  // The handler refers to the worker, the envelope and the promise by reference, so these locals
  // must live as long as the application runs.
  b.invoke_handler([&](const AppHandle& app, Invoke& call) {
    if (call.command == "bench_threads") {
      const auto load = taloma::rt::scheduler_load();
      call.resolver.resolve(nlohmann::json{{"process", process_threads()}, {"scheduler", load.threads}});
      return true;
    }
    if (call.command == "bench_done") {
      // The result is stored before exit is asked for, so it is ready when run returns.
      result.set_value(std::get<nlohmann::json>(call.body));
      call.resolver.resolve(nullptr);
      app.exit(0);
      return true;
    }
    if (call.command != "ipc_invoke") return false;
    const auto& args = std::get<nlohmann::json>(call.body);
    const auto& channel = args["request"]["channel"];
    if (channel == "bench:worker") {
      // The resolver is copied into the job because the job may run after this handler has
      // returned, when the call it was given may be gone.
      worker.push([r = call.resolver, &envelope] { r.resolve_json_text(envelope); });
    } else if (channel == "bench:inline") {
      call.resolver.resolve_json_text(envelope);
    } else {
      // Channels other than the two bare ones take the application's real path: bench:dispatcher
      // for the timing and vpn:getStatus for the burst.
      return taloma::commands::invoke_handler(app, call);
    }
    return true;
  });
  const std::string html = page(calls);
  auto ctx = build_application_context([&](std::string_view path) -> std::optional<Asset> {
    if (path != "/index.html") return std::nullopt;
    // The page's script is inline, and the policy must allow that or nothing would be measured.
    return Asset{html, "text/html", {{"Content-Security-Policy", "default-src 'self'; script-src 'unsafe-inline'"}}};
  });
  ctx.grants.push_back({"bench_done", "main", ExecutionContext::Local});
  ctx.grants.push_back({"bench_threads", "main", ExecutionContext::Local});
  auto app = b.build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().message.c_str());
    return 1;
  }
  app->run();
  auto f = result.get_future();
  // The wait of zero only asks whether the page reported. If the window was closed early, get
  // would block for ever, so the program fails instead.
  if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return 1;
  auto j = f.get();
  // Ends and joins the busy loops, which are not needed for the evaluation.
  contention.reset();
  const auto inline_ms = j["inline"].get<std::vector<double>>();
  const auto worker_ms = j["worker"].get<std::vector<double>>();
  const auto dispatcher_ms = j["dispatcher"].get<std::vector<double>>();
  std::printf("ipc_invoke round trip per call, page -> back end -> page (WebKitGTK %u.%u.%u), %d calls per path, %s:\n",
              webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(), calls,
              contended ? "contended (low-priority busy loops on every core)" : "quiet");
  summary("bare: answered on main thread", inline_ms);
  summary("bare: answered from a worker", worker_ms);
  summary("real: handler + dispatcher", dispatcher_ms);
  std::printf("real path / bare transport: %.2fx (main thread), %.2fx (worker); medians of per-round ratios\n",
              paired_ratio(dispatcher_ms, inline_ms), paired_ratio(dispatcher_ms, worker_ms));
  auto threads = [&](const char* when, const nlohmann::json& t) {
    std::printf("threads %-28s process %3d, task scheduler %3d (limit %zu)\n", when, t["process"].get<int>(),
                t["scheduler"].get<int>(), taloma::rt::worker_limit());
  };
  threads("at idle (before any call):", j["idle"]);
  threads("after a 200-call burst:", j["afterBurst"]);
  // The page waits 12 s before this count, so it shows how many of the threads started for the
  // burst are still there.
  threads("12 s after the burst:", j["settled"]);
  return 0;
}
