/*
 * Serves the control interface over HTTP: one catch-all handler checks the secret, splits the
 * request target into path segments and picks an answer by segments and method. Answers come from
 * the live router and traffic counters, except where a knob of the plan scripts a reply instead. A
 * changed selection goes to the router first and then to the log and the state file, so these
 * follow what the router accepted. Each request handled here is also recorded, refused ones
 * included. Handlers run on the server's own threads, so the step through the scripted totals is
 * guarded by a mutex.
 */
#include "control_api.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <httplib.h>

namespace fake_sing_box {
namespace {

using nlohmann::json;

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}
void reply_message(httplib::Response& res, int status, const std::string& message) {
  reply_json(res, status, {{"message", message}});
}

// Path segments unescaped as Go's url.PathUnescape does: %XX only, "+" stays "+".
std::optional<std::vector<std::string>> path_segments(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const std::string raw = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    std::string seg;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        seg += raw[i];
        continue;
      }
      if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(raw[i + 2])))
        return std::nullopt;
      seg += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
    out.push_back(seg);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// A type that is not in the table is passed through under its own name.
std::string clash_type(const std::string& type) {
  static const std::map<std::string, std::string> names = {
      {"direct", "Direct"}, {"block", "Reject"},     {"dns", "DNS"},         {"selector", "Selector"},
      {"urltest", "URLTest"}, {"shadowsocks", "Shadowsocks"}, {"vmess", "VMess"}, {"vless", "VLESS"},
      {"trojan", "Trojan"}, {"hysteria2", "Hysteria2"}, {"tuic", "TUIC"},   {"anytls", "AnyTLS"},
      {"socks", "SOCKS"},   {"http", "HTTP"}};
  const auto it = names.find(type);
  return it == names.end() ? type : it->second;
}

bool loopback_host(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  unsigned char buf[16];
  // inet_pton writes network byte order, so buf[0] is the first octet of the dotted form.
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    for (int i = 0; i < 15; ++i)
      if (buf[i] != 0) return false;
    return buf[15] == 1;
  }
  return false;
}

}  // namespace

// The first five members are references, so the caller's objects must outlive this one and its
// server thread.
ControlApi::ControlApi(Plan& plan, Router& router, Traffic& traffic, Log& log, StateFile& state)
    : plan_(plan), router_(router), traffic_(traffic), log_(log), state_(state), server_(std::make_unique<httplib::Server>()) {}

// stop() makes listen_after_bind() return; without it the join would wait forever. The thread
// exists only after a successful start(), hence the joinable test.
ControlApi::~ControlApi() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Needs plan_.controller to be set. Binding happens in the calling thread, so a port in use is
// reported as the return value, and address() is valid once this returns without an error.
std::optional<std::string> ControlApi::start() {
  const std::string& controller = *plan_.controller;
  // The last colon separates the port, which keeps IPv6 whole: "[::1]:9090" gives "[::1]" and
  // 9090. The brackets are then removed for binding and put back in address_. A bare ":9090"
  // leaves an empty host and listens on every IPv4 interface.
  std::string host = controller.substr(0, controller.rfind(':'));
  const int port = std::stoi(controller.substr(controller.rfind(':') + 1));
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Put(".*", handler);
  server_->Post(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->set_keep_alive_max_count(100);
  // Without it every reused connection waits out the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(1 << 20);
  int bound = port;
  // Port 0 lets the system choose, and bound then holds the real port that address_ publishes.
  const bool ok = port == 0 ? (bound = server_->bind_to_any_port(host)) > 0 : server_->bind_to_port(host, port);
  if (!ok) return "start clash api server: listen tcp " + controller + ": bind: address already in use";
  address_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(bound);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return std::nullopt;
}

json ControlApi::proxy_info(const OutboundInfo& o) {
  json info = {{"type", clash_type(o.type)}, {"name", o.tag}, {"udp", o.type != "block"}, {"history", json::array()}};
  if (o.type == "selector" || o.type == "urltest") {
    info["now"] = o.now;
    info["all"] = o.members;
  }
  return info;
}

void ControlApi::handle(const httplib::Request& req, httplib::Response& res) {
  const std::string auth = req.get_header_value("Authorization");
  std::string auth_state = "none";
  bool allowed = true;
  if (!plan_.secret.empty() || plan_.knobs.refuse_secret) {
    // The state describes what the client sent, not the verdict: under refuse_secret a correct
    // secret is recorded as "ok" and still gets 401.
    auth_state = auth.empty() ? "missing" : auth == "Bearer " + plan_.secret ? "ok" : "wrong";
    allowed = auth_state == "ok" && !plan_.knobs.refuse_secret;
  }
  // Taken before the scripted delay, so start_ms to end_ms in the request log includes it. Refused
  // requests are delayed too.
  const std::int64_t started_ms = now_unix_ms();
  if (plan_.knobs.reply_delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(plan_.knobs.reply_delay_ms));
  if (!allowed) {
    reply_message(res, 401, "Unauthorized");
  } else if (auto segments = path_segments(req.target)) {
    route(req, res, *segments);
  } else {
    reply_message(res, 400, "Body invalid");
  }
  json entry = {{"method", req.method}, {"target", req.target}, {"status", res.status}, {"auth", auth_state},
                {"at_ms", now_unix_ms()}};
  if (!req.body.empty()) entry["body"] = req.body;
  // Recorded after routing because the entry carries the final status. A request still being
  // worked on is therefore not yet in the state file.
  state_.update([&](json& doc) { doc["requests"].push_back(entry); });
  append_request_log(plan_.knobs.request_log, {{"event", "request"}, {"pid", ::getpid()}, {"method", req.method},
                                               {"target", req.target}, {"status", res.status},
                                               {"start_ms", started_ms}, {"end_ms", now_unix_ms()}});
}

void ControlApi::route(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& segments) {
  const std::string& m = req.method;
  if (segments.empty() && m == "GET") return reply_json(res, 200, {{"hello", "clash"}});
  if (segments.size() == 1 && segments[0] == "version" && m == "GET")
    return reply_json(res, 200, {{"meta", true}, {"premium", true}, {"version", "sing-box 1.12.0"}});
  if (segments.size() == 1 && segments[0] == "proxies" && m == "GET") {
    json all = json::object();
    for (const auto& o : router_.all()) all[o.tag] = proxy_info(o);
    return reply_json(res, 200, {{"proxies", all}});
  }
  if (segments.size() >= 2 && segments[0] == "proxies") {
    // Looked up before the method is known, but only tested after the scripted PUT statuses, so a
    // status can be scripted for a tag that no outbound has.
    const std::optional<OutboundInfo> o = router_.find(segments[1]);
    if (segments.size() == 2 && m == "PUT") {
      const auto scripted = plan_.knobs.put_status.find(segments[1]);
      if (scripted != plan_.knobs.put_status.end()) {
        // A scripted 204 reports success without touching the router, the log or the recorded
        // selectors. Other statuses carry a message body.
        if (scripted->second == 204) res.status = 204;
        else reply_message(res, scripted->second, "scripted status for " + segments[1]);
        return;
      }
      if (!o) return reply_message(res, 404, "Resource not found");
      if (o->type != "selector") return reply_message(res, 400, "Must be a Selector");
      // With exceptions off, malformed JSON becomes a discarded value, which is_object() rejects
      // along with arrays and scalars.
      const json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
        return reply_message(res, 400, "Body invalid");
      const std::string name = body["name"].get<std::string>();
      if (router_.select(o->tag, name) != Router::Select::Done)
        return reply_message(res, 400, "Selector update error: not found");
      log_.info("outbound/selector[" + o->tag + "]: selected " + name);
      state_.update([&](json& doc) { doc["selectors"][o->tag] = name; });
      res.status = 204;
      return;
    }
    // From here an unknown tag is answered with the JSON 404 for any method; a known tag with an
    // unsupported method or path falls through to the plain-text 404 at the end.
    if (!o) return reply_message(res, 404, "Resource not found");
    if (segments.size() == 2 && m == "GET") return reply_json(res, 200, proxy_info(*o));
    if (segments.size() == 3 && segments[2] == "delay" && m == "GET") return delay_test(req, res, *o);
  }
  if (segments.size() == 1 && segments[0] == "connections" && m == "GET") {
    std::uint64_t up = traffic_.upload(), down = traffic_.download();
    {
      std::lock_guard lock(mutex_);
      const auto& steps = plan_.knobs.traffic_totals;
      if (!steps.empty()) {
        // Each request takes the next step and the last one repeats. With upload steps 10 and 30
        // the first request adds 10 to the measured upload and all later ones add 30; steps do not
        // accumulate.
        const auto& step = steps[std::min(totals_step_, steps.size() - 1)];
        ++totals_step_;
        up += step.upload;
        down += step.download;
      }
    }
    return reply_json(res, 200,
                      {{"downloadTotal", down}, {"uploadTotal", up}, {"connections", traffic_.active()}, {"memory", 0}});
  }
  if (segments.size() == 1 && segments[0] == "traffic" && m == "GET") {
    // One line a second with the bytes of that second, as long as the client reads.
    auto last = std::make_shared<std::pair<std::uint64_t, std::uint64_t>>(traffic_.upload(), traffic_.download());
    res.set_chunked_content_provider("application/json", [this, last](std::size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::uint64_t up = traffic_.upload(), down = traffic_.download();
      const std::string line = json{{"up", up - last->first}, {"down", down - last->second}}.dump() + "\n";
      *last = {up, down};
      // A failed write returns false, which ends the stream once the client is gone.
      return sink.write(line.data(), line.size());
    });
    return;
  }
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

void ControlApi::delay_test(const httplib::Request& req, httplib::Response& res, const OutboundInfo& outbound) {
  // The engine parses the timeout as a 16-bit signed number.
  const std::string timeout_text = req.get_param_value("timeout");
  long long timeout_ms = 0;
  try {
    std::size_t used = 0;
    timeout_ms = std::stoll(timeout_text, &used);
    // stoll stops at the first non-digit, so the used count catches trailing text: "5000ms"
    // consumes 4 of 6 characters and is refused. "40000" is refused as out of range, while "0" and
    // "-1" pass here and time out below.
    if (used != timeout_text.size() || timeout_ms < -32768 || timeout_ms > 32767) throw std::out_of_range("int16");
  } catch (const std::exception&) {
    return reply_message(res, 400, "Body invalid");
  }
  const std::string url = req.get_param_value("url");
  const auto timed_out = [&] { reply_message(res, 504, "Timeout"); };
  const auto failed = [&] { reply_message(res, 503, "An error occurred in the delay test"); };
  if (timeout_ms <= 0) return timed_out();

  const auto scripted = plan_.knobs.delay.find(outbound.tag);
  if (scripted != plan_.knobs.delay.end()) {
    // A fixed delay is only reported, not waited for.
    if (const auto* ms = std::get_if<std::int64_t>(&scripted->second)) return reply_json(res, 200, {{"delay", *ms}});
    if (const auto* reply = std::get_if<Knobs::ScriptedReply>(&scripted->second)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(reply->after_ms));
      return reply_json(res, reply->status, reply->body);
    }
    // Any string other than "fail" acts as a timeout and holds the request for the full limit
    // before the 504.
    if (std::get<std::string>(scripted->second) == "fail") return failed();
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return timed_out();
  }
  if (outbound.type == "block") return failed();

  const bool https = url.rfind("https://", 0) == 0;
  if (!https && url.rfind("http://", 0) != 0) return failed();
  const std::size_t host_start = https ? 8 : 7;
  const auto path_start = url.find('/', host_start);
  const std::string authority = url.substr(host_start, path_start == std::string::npos ? std::string::npos
                                                                                       : path_start - host_start);
  const std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);
  std::string host = authority;
  // An authority ending in ']' is an IPv6 literal without a port, so its last colon belongs to the
  // address.
  if (const auto colon = authority.rfind(':'); colon != std::string::npos && authority.back() != ']')
    host = authority.substr(0, colon);
  if (!loopback_host(host)) {
    log_.warn("outbound/" + outbound.type + "[" + outbound.tag + "]: delay test refused non-loopback URL " + url);
    return failed();
  }
  httplib::Client client((https ? "https://" : "http://") + authority);
  if (https && plan_.knobs.delay_ca_file) client.set_ca_cert_path(plan_.knobs.delay_ca_file->c_str());
  const auto limit = std::chrono::milliseconds(timeout_ms);
  // The limit applies to each phase separately, so the phases together can exceed it. With 1000
  // ms, 600 to connect and 700 to read both pass, and the elapsed check below turns the 1300 into
  // a timeout.
  client.set_connection_timeout(limit);
  client.set_read_timeout(limit);
  client.set_write_timeout(limit);
  const auto started = std::chrono::steady_clock::now();
  const auto result = client.Get(path.c_str());
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Tested before the result, so a slow failure counts as a timeout and only a quick one as 503.
  if (elapsed >= timeout_ms) return timed_out();
  if (!result) return failed();
  // Any HTTP status from the target counts as success. An answer within the first millisecond is
  // reported as 1, never 0.
  reply_json(res, 200, {{"delay", std::max<long long>(1, elapsed)}});
}

}  // namespace fake_sing_box
