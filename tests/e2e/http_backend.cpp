#include "e2e/http_backend.hpp"

#include <chrono>
#include <future>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "shell/page_script.hpp"

namespace taloma::e2e {

namespace {

using shell::Result;
using shell::Status;

// Loaded by the browser before any page script (an init script, like the webview's user
// scripts): the shell's message handler becomes a same-origin POST, and event deliveries
// arrive on one EventSource.
constexpr const char* kTransportShim = R"JS((function () {
  'use strict';
  if (location.protocol !== 'http:') { return; }
  function post(text) {
    return fetch('/__harness/ipc', {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
      body: text,
    }).then(function (response) {
      if (!response.ok) { throw new Error('harness IPC answered ' + response.status); }
      return response.text();
    });
  }
  window.webkit = { messageHandlers: { wevra: { postMessage: post } } };
  window.__TALOMA_HARNESS_EVENTS_OPEN__ = false;
  var source = new EventSource('/__harness/events');
  source.onopen = function () { window.__TALOMA_HARNESS_EVENTS_OPEN__ = true; };
  source.onmessage = function (message) {
    var plugin = window.__WEVRA_EVENT_PLUGIN_INTERNALS__;
    if (!plugin) { return; }
    JSON.parse(message.data).forEach(function (d) {
      plugin.dispatch(d.handler, { event: d.event, id: d.id, payload: d.payload });
    });
  };
})();
)JS";

constexpr auto kCallTimeout = std::chrono::seconds(120);
// Short, so that a stream whose page has gone frees its server thread soon.
constexpr auto kHeartbeat = std::chrono::seconds(1);

}  // namespace

// Every delivery batch, kept for the run; each event stream reads from its own position.
struct HttpBackend::EventBus {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> messages;
  bool stopping = false;

  void publish(std::string message) {
    {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(message));
    }
    cv.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_all();
  }
};

namespace {

class HttpWindow final : public shell::WindowImpl {
 public:
  HttpWindow(const shell::WindowConfig& config, std::shared_ptr<HttpBackend::EventBus> events,
             shell::BackendHost* host)
      : label_(config.label),
        title_(config.title),
        size_{static_cast<std::uint32_t>(config.width), static_cast<std::uint32_t>(config.height)},
        visible_(config.visible),
        events_(std::move(events)),
        host_(host) {}

  Status show() override { return set(visible_, true); }
  Status hide() override { return set(visible_, false); }
  Status set_focus() override { return set(focused_, true); }
  Status minimize() override { return set(minimized_, true); }
  Status unminimize() override { return set(minimized_, false); }
  Status maximize() override { return set(maximized_, true); }
  Status unmaximize() override { return set(maximized_, false); }
  Status close() override {
    shell::WindowEvent requested;
    requested.kind = shell::WindowEvent::Kind::CloseRequested;
    host_->on_window_event(label_, requested);
    return destroy();
  }
  Status destroy() override {
    shell::WindowEvent destroyed;
    destroyed.kind = shell::WindowEvent::Kind::Destroyed;
    host_->on_window_event(label_, destroyed);
    return {};
  }
  Result<bool> is_maximized() override { return maximized_; }
  Result<bool> is_minimized() override { return minimized_; }
  Result<bool> is_fullscreen() override { return false; }
  Result<bool> is_visible() override { return visible_; }
  Result<bool> is_focused() override { return focused_; }
  Result<std::string> title() override { return title_; }
  Result<shell::PhysicalSize> inner_size() override { return size_; }
  Result<shell::PhysicalSize> outer_size() override { return size_; }
  Result<shell::PhysicalPosition> outer_position() override { return position_; }
  Result<double> scale_factor() override { return 1.0; }
  Result<std::optional<shell::Monitor>> current_monitor() override {
    return std::optional<shell::Monitor>(HttpBackend::default_monitor());
  }
  Status set_size(shell::LogicalSize size) override {
    size_ = {static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height)};
    return {};
  }
  Status set_min_size(std::optional<shell::LogicalSize>) override { return {}; }
  Status set_position(shell::PhysicalPosition position) override {
    position_ = position;
    return {};
  }
  Status center() override { return {}; }
  Status set_skip_taskbar(bool) override { return {}; }
  Status start_dragging() override { return {}; }
  // Running text as script would need 'unsafe-eval', which the page's policy refuses.
  Status eval(const std::string&) override {
    return shell::shell_error("script evaluation is not available in the browser harness");
  }
  Status deliver(const std::vector<shell::EventDelivery>& deliveries) override {
    std::string batch = "[";
    for (const auto& d : deliveries) {
      if (batch.size() > 1) batch += ',';
      // payload_json is JSON made by the back end.
      batch += "{\"handler\":" + std::to_string(d.handler) + ",\"event\":" + nlohmann::json(d.event).dump() +
               ",\"id\":" + std::to_string(d.event_id) + ",\"payload\":" + d.payload_json + "}";
    }
    batch += "]";
    events_->publish(std::move(batch));
    return {};
  }

 private:
  static Status set(bool& flag, bool value) {
    flag = value;
    return {};
  }

  std::string label_;
  std::string title_;
  shell::PhysicalSize size_;
  shell::PhysicalPosition position_;
  bool visible_ = false;
  bool focused_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  std::shared_ptr<HttpBackend::EventBus> events_;
  shell::BackendHost* host_;
};

}  // namespace

shell::Monitor HttpBackend::default_monitor() {
  return shell::Monitor{"harness-0", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0};
}

HttpBackend::HttpBackend() : events_(std::make_shared<EventBus>()) {
  // Every open connection holds a server thread (event streams for as long as their page
  // lives, idle keep-alive sockets until they time out); a small pool would stall page calls
  // behind them.
  server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_.set_keep_alive_timeout(1);
}

HttpBackend::~HttpBackend() {
  events_->stop();
  server_.stop();
  if (listener_.joinable()) listener_.join();
}

bool HttpBackend::bind() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  return port_ > 0;
}

std::string HttpBackend::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

shell::Status HttpBackend::init(shell::BackendHost& host) {
  host_ = &host;
  return {};
}

bool HttpBackend::on_loop(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return false;
    tasks_.push_back([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
  }
  cv_.notify_all();
  // A call that arrives while the application quits may find its task dropped without an
  // answer; once the loop has ended nothing will run it, so the wait ends there too.
  while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return false;
  }
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // the loop ended before the task ran
  }
}

void HttpBackend::install_routes() {
  server_.Get("/__harness/init.js", [this](const httplib::Request&, httplib::Response& res) {
    std::string script = kTransportShim;
    {
      std::lock_guard lock(mutex_);
      for (const auto& s : scripts_) script += s + "\n";
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(script, "text/javascript");
  });

  server_.Post("/__harness/ipc", [this](const httplib::Request& req, httplib::Response& res) {
    // The page's own origin is the only trusted one, as with the webview's scheme.
    const bool trusted = req.get_header_value("Origin") == origin();
    // Read with the shell's own bounds, so the harness refuses what the webview refuses.
    core::JsonReadOptions options;
    options.max_bytes = core::kJsonMessageMaxBytes;
    options.replace_lone_surrogates = true;
    auto parsed = core::read_json(req.body, options);
    auto* message = parsed ? parsed->get_ptr<nlohmann::json::object_t*>() : nullptr;
    auto* cmd = message && message->contains("cmd") ? message->at("cmd").get_ptr<std::string*>() : nullptr;
    if (cmd == nullptr) {
      res.status = 400;
      res.set_content("malformed IPC message", "text/plain");
      return;
    }
    std::string command = std::move(*cmd);
    shell::InvokeBody body = nlohmann::json::object();
    if (auto bytes_it = message->find("bytes"); bytes_it != message->end() && bytes_it->second.is_array()) {
      std::vector<std::uint8_t> bytes;
      for (const auto& b : bytes_it->second) {
        if (b.is_number_integer()) bytes.push_back(static_cast<std::uint8_t>(b.get<int>() & 0xff));
      }
      body = std::move(bytes);
    } else if (auto args = message->find("args"); args != message->end()) {
      body = std::move(args->second);
    }

    auto answer = std::make_shared<std::promise<shell::InvokeOutcome>>();
    auto outcome = answer->get_future();
    shell::InvokeResolver resolver([answer](shell::InvokeOutcome o) { answer->set_value(std::move(o)); });
    const bool ran = on_loop([&] {
      host_->on_page_call("main", trusted, std::move(command), std::move(body), std::move(resolver));
    });
    resolver = shell::InvokeResolver();
    std::string reply;
    if (!ran) {
      reply = shell::reply_text(std::unexpected(std::string("the application has ended")));
    } else if (outcome.wait_for(kCallTimeout) != std::future_status::ready) {
      reply = shell::reply_text(std::unexpected(std::string("timed out")));
    } else {
      reply = shell::reply_text(outcome.get());
    }
    res.set_content(reply, "text/plain");
  });

  server_.Get("/__harness/events", [this](const httplib::Request&, httplib::Response& res) {
    auto bus = events_;
    auto next = std::make_shared<std::size_t>(0);
    {
      // A new stream starts after what was already sent: a page gets the events from its
      // own connection on, as a webview page would.
      std::lock_guard lock(bus->mutex);
      *next = bus->messages.size();
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream", [bus, next](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(bus->mutex);
          if (!bus->cv.wait_for(lock, kHeartbeat,
                                [&] { return bus->stopping || bus->messages.size() > *next; })) {
            lock.unlock();
            return sink.write(": keep-alive\n\n", 15);
          }
          if (bus->stopping) return false;
          std::string out;
          while (*next < bus->messages.size()) out += "data: " + bus->messages[(*next)++] + "\n\n";
          lock.unlock();
          return sink.write(out.data(), out.size());
        });
  });

  // Everything else is a page file, answered by the application's own asset provider.
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // The webview's scheme handler sees the path as written, percent escapes and all.
    const std::string path = req.target.substr(0, req.target.find_first_of("?#"));
    // Only a main-frame navigation replaces the page and so its listeners; a fetch or a
    // frame does not, whatever it returns.
    const bool navigation = req.get_header_value("Sec-Fetch-Mode") == "navigate" &&
                            req.get_header_value("Sec-Fetch-Dest") == "document";
    std::optional<shell::Asset> asset;
    const bool ran = on_loop([&] {
      asset = host_->context().assets(path);
      if (navigation) host_->on_page_load_started("main");
    });
    if (!ran || !asset) {
      res.status = 404;
      return;
    }
    for (const auto& [name, value] : asset->headers) res.set_header(name, value);
    res.set_header("Cache-Control", "no-store");
    // Sent as it is: a body set with set_content is compressed for a browser that accepts Brotli,
    // at the library's top quality, which costs about a second for the main script. A provider of
    // known length is never compressed, and on loopback compression gains nothing.
    auto body = std::make_shared<std::string>(std::move(asset->bytes));
    res.set_content_provider(body->size(), asset->content_type,
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  });
}

int HttpBackend::run() {
  install_routes();
  listener_ = std::thread([this] { server_.listen_after_bind(); });
  host_->on_loop_started();
  for (;;) {
    std::deque<std::function<void()>> tasks;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return quit_ || woken_ || !tasks_.empty(); });
      if (quit_) break;
      woken_ = false;
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    host_->drain_main_queue();
  }
  {
    std::lock_guard lock(mutex_);
    loop_ended_ = true;
    tasks_.clear();
  }
  events_->stop();
  server_.stop();
  if (listener_.joinable()) listener_.join();
  return code_;
}

void HttpBackend::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

void HttpBackend::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    code_ = code;
  }
  cv_.notify_all();
}

shell::Result<std::unique_ptr<shell::WindowImpl>> HttpBackend::create_window(
    const shell::WindowConfig& config, const std::vector<std::string>& scripts) {
  if (config.label == "main") {
    std::lock_guard lock(mutex_);
    scripts_ = scripts;
  }
  return std::unique_ptr<shell::WindowImpl>(std::make_unique<HttpWindow>(config, events_, host_));
}

std::vector<shell::Monitor> HttpBackend::monitors() { return {default_monitor()}; }

}  // namespace taloma::e2e
