// The running stand-in: its control interface, mixed inbound, system proxy, signals and knobs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "engine_fixture.hpp"
#include "support/loopback.hpp"
#include "support/relay_proxy.hpp"
#include "support/test_pki.hpp"

using nlohmann::json;
using testing::HasSubstr;

namespace taloma::test {
namespace {

// A plain TCP client for the proxy handshakes.
class Socket {
 public:
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A receive gives up after 10 seconds, so a proxy that stays silent makes a read return short
    // instead of hanging the test.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Socket() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the whole test program. The assertion returns from this helper only; the calling
  // test goes on.
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Returns fewer than n bytes if the peer closes or the receive times out, so a caller that
  // indexes the result should check its size first.
  std::string read_exact(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Reads one byte at a time so that nothing after the marker is consumed. Whatever the tunnel
  // carries next is still in the socket for the following read.
  std::string read_until(const std::string& end) {
    std::string out;
    char ch;
    while (out.find(end) == std::string::npos && ::recv(fd_, &ch, 1, 0) == 1) out += ch;
    return out;
  }
  // Returns when the peer closes or the receive times out, so requests read this way ask for
  // "Connection: close".
  std::string read_to_close() {
    std::string out;
    char buf[4096];
    ssize_t got;
    while ((got = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(got));
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Performs a SOCKS5 handshake without authentication and returns the 10-byte reply: version,
// result code, reserved byte, address type, four address bytes and two port bytes. Callers look at
// index 1, the result code. A refused greeting returns a text of 16 characters instead, which
// fails a check for size 10.
std::string socks5_connect(Socket& s, const std::string& ipv4, int port) {
  // The length is given because the bytes include a zero, which would otherwise end the string
  // early. They mean version 5, one method offered, no authentication.
  s.send(std::string("\x05\x01\x00", 3));
  const std::string greeting = s.read_exact(2);
  if (greeting != std::string("\x05\x00", 2)) return "greeting refused";
  // Version 5, CONNECT, reserved, IPv4 address; the four address bytes and the port follow.
  std::string req("\x05\x01\x00\x01", 4);
  in_addr addr{};
  ::inet_pton(AF_INET, ipv4.c_str(), &addr);
  req.append(reinterpret_cast<const char*>(&addr), 4);
  // The port goes high byte first: 443 is 0x01BB, so 0x01 is sent and then 0xBB.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  s.send(req);
  return s.read_exact(10);
}

// Adds what the running engine's tests share: finding the inbound's real port and switching on
// scripted behaviour.
class Engine : public EngineTest {
 protected:
  int mixed_port(const std::string& name = "engine") {
    const std::string listen = state(name)["mixed"][0]["listen"].get<std::string>();
    return std::stoi(listen.substr(listen.rfind(':') + 1));
  }
  // The config with these knobs added to the state file knob.
  json with_knobs(const json& knobs, const std::string& name = "engine") {
    json config = base_config(name);
    // update() merges key by key, so state_file survives next to the knobs; replacing the object
    // would leave state() and wait_ready() with nothing to read.
    config["x-fake-sing-box"].update(knobs);
    return config;
  }
};

TEST_F(Engine, EveryRequestNeedsTheBearerSecret) {
  ChildProcess& engine = start(base_config());
  auto c = client(wait_ready(engine));
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  // The order matters: the first row sends no header and starts with /version, and the checks on
  // requests[0] below rely on that. The "no scheme" row sends the right secret without "Bearer "
  // and must still be refused.
  const Case cases[] = {
      {"no header", {}, 401},
      {"wrong secret", bearer("other"), 401},
      {"no scheme", {{"Authorization", kSecret}}, 401},
      {"bearer secret", bearer(), 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const char* path : {"/version", "/proxies", "/connections"}) {
      const auto res = c.Get(path, k.headers);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, k.status) << path;
    }
  }
  // This overload sends no Authorization header. The switch to "block" would be valid otherwise,
  // so the selector staying on "direct" shows that the refusal came before any change.
  const auto put = c.Put("/proxies/selectorMain", R"({"name":"block"})", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 401);
  EXPECT_EQ(state()["selectors"]["selectorMain"], "direct");

  // The state file saw each request with its answer, and the secret itself never.
  const json requests = state()["requests"];
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], "/version");
  EXPECT_EQ(requests[0]["status"], 401);
  EXPECT_EQ(requests[0]["auth"], "missing");
  // The last request recorded is the PUT above, which also had no header.
  EXPECT_EQ(requests.back()["auth"], "missing");
  EXPECT_THAT(requests.dump(), testing::Not(HasSubstr(kSecret)));
}

TEST_F(Engine, WithoutASecretNoHeaderIsNeeded) {
  json config = base_config();
  // The key is removed rather than emptied, and the bare GET that earns a 401 in the test above is
  // now answered with 200.
  config["experimental"]["clash_api"].erase("secret");
  ChildProcess& engine = start(config);
  auto c = client(wait_ready(engine));
  const auto res = c.Get("/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["version"], "sing-box 1.12.0");
}

TEST_F(Engine, ProxiesAndSelectorSwitching) {
  json config = base_config();
  // The space in the tag is deliberate: it makes the path checks below depend on how the engine
  // unescapes a segment.
  config["outbounds"].push_back({{"type", "socks"}, {"tag", "hk 1"}, {"server", "127.0.0.1"}, {"server_port", 1080}});
  // Index 2 is selectorMain in base_config(). The new outbound was appended at the end, so the
  // index still holds.
  config["outbounds"][2]["outbounds"].push_back("hk 1");
  ChildProcess& engine = start(config);
  auto c = client(wait_ready(engine));

  const auto main = c.Get("/proxies/selectorMain", bearer());
  ASSERT_TRUE(main);
  EXPECT_EQ(main->status, 200);
  EXPECT_EQ(json::parse(main->body),
            json::parse(R"({"type":"Selector","name":"selectorMain","udp":true,"history":[],"now":"direct",
                            "all":["direct","block","hk 1"]})"));
  // Segments are unescaped as the engine does: %20 is a space, "+" stays "+".
  const auto escaped = c.Get("/proxies/hk%201", bearer());
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->status, 200);
  EXPECT_EQ(json::parse(escaped->body)["type"], "SOCKS");
  // With "+" kept as it is, the engine looks for a tag "hk+1", which does not exist, hence 404 and
  // not the node "hk 1".
  const auto plus = c.Get("/proxies/hk+1", bearer());
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->status, 404);

  struct Put {
    const char* target;
    const char* body;
    int status;
  };
  // The rows run in order against one engine. An unknown tag gives 404, while a known outbound
  // that is not a selector, a name outside the selector's members, a name that is not a string and
  // a broken body give 400. The refused rows come after the first switch, so the checks after the
  // loop also show that they left "hk 1" selected.
  const Put puts[] = {
      {"/proxies/selectorMain", R"({"name":"hk 1"})", 204},
      {"/proxies/nothing", R"({"name":"direct"})", 404},
      {"/proxies/direct", R"({"name":"direct"})", 400},
      {"/proxies/selectorMain", R"({"name":"selectorOther"})", 400},
      {"/proxies/selectorMain", R"({"name":7})", 400},
      {"/proxies/selectorMain", "not json", 400},
      {"/proxies/selectorOther", R"({"name":"selectorMain"})", 204},
  };
  for (const auto& p : puts) {
    SCOPED_TRACE(std::string(p.target) + " " + p.body);
    const auto res = c.Put(p.target, bearer(), p.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, p.status) << res->body;
  }
  const auto after = c.Get("/proxies/selectorMain", bearer());
  EXPECT_EQ(json::parse(after->body)["now"], "hk 1");
  // Both accepted switches show in the state file too, so it agrees with what the control
  // interface answers.
  EXPECT_EQ(state()["selectors"], json::parse(R"({"selectorMain":"hk 1","selectorOther":"selectorMain"})"));
  const auto all = c.Get("/proxies", bearer());
  EXPECT_EQ(json::parse(all->body)["proxies"]["selectorOther"]["now"], "selectorMain");
  EXPECT_EQ(c.Get("/no/such/path", bearer())->status, 404);
}

TEST_F(Engine, DelayIsARealTimedRequest) {
  LoopbackServer slow(Scheme::Http);
  slow.on("GET", "/generate_204", [&](const httplib::Request&, httplib::Response& res) {
    // The reply is held back for 300 ms, which gives the measured delay a known lower bound and
    // lets a 100 ms timeout expire first.
    slow.pause(std::chrono::milliseconds(300));
    res.status = 204;
  });
  LoopbackServer secure(Scheme::Https);
  secure.reply("GET", "/ok", 200, "ok");
  json config = base_config();
  // Names the test authority's certificate for delay requests, which the https row below relies
  // on.
  config["x-fake-sing-box"]["delay_ca_file"] = test_pki().ca_pem_path;
  ChildProcess& engine = start(config);
  auto c = client(wait_ready(engine));
  // The target URL is escaped because it travels as one value inside another URL's query.
  const auto delay = [&](const std::string& tag, const std::string& timeout, const std::string& url) {
    return c.Get("/proxies/" + tag + "/delay?timeout=" + timeout + "&url=" + httplib::detail::encode_query_param(url),
                 bearer());
  };

  // Asked of a selector, the request goes out through its current member, "direct", and reaches
  // the slow server.
  const auto ok = delay("selectorMain", "5000", slow.url("/generate_204"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  const auto ms = json::parse(ok->body)["delay"].get<int>();
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 5000);
  EXPECT_TRUE(slow.wait_for_requests(1, std::chrono::seconds(5)));

  struct Case {
    const char* name;
    std::string tag, timeout, url;
    int status;
  };
  const Case cases[] = {
      {"past the timeout", "direct", "100", slow.url("/generate_204"), 504},
      {"nothing listening", "direct", "2000", "http://127.0.0.1:" + std::to_string(unused_port()) + "/", 503},
      {"off the machine", "direct", "2000", "http://192.0.2.1/", 503},
      {"blocking outbound", "block", "2000", slow.url("/generate_204"), 503},
      {"https with the scripted CA", "direct", "5000", secure.url("/ok"), 200},
      {"unknown outbound", "nothing", "2000", slow.url("/generate_204"), 404},
      {"timeout not a number", "direct", "soon", slow.url("/generate_204"), 400},
      {"timeout beyond 16 bits", "direct", "40000", slow.url("/generate_204"), 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto res = delay(k.tag, k.timeout, k.url);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << res->body;
  }
}

TEST_F(Engine, MixedInboundCarriesConnectAndSocksTrafficIntoTheTotals) {
  LoopbackServer target(Scheme::Http);
  target.reply("GET", "/hello", 200, "hello through the proxy");
  ChildProcess& engine = start(base_config());
  auto c = client(wait_ready(engine));
  const int port = mixed_port();
  // "Connection: close" makes the target end the connection after its answer, which is what lets
  // read_to_close() return promptly.
  const std::string request = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // The payload bytes of the two raw connections are summed here; the CONNECT and SOCKS handshakes
  // are left out.
  std::uint64_t up = 0, down = 0;

  {
    Socket s(port);
    ASSERT_TRUE(s.connected());
    s.send("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(s.read_until("\r\n\r\n"), testing::StartsWith("HTTP/1.1 200"));
    s.send(request);
    const std::string answer = s.read_to_close();
    EXPECT_THAT(answer, HasSubstr("hello through the proxy"));
    up += request.size();
    down += answer.size();
  }
  {
    Socket s(port);
    ASSERT_TRUE(s.connected());
    // Result code 0 means the tunnel is open, and the HTTP request can follow on the same socket.
    EXPECT_EQ(socks5_connect(s, "127.0.0.1", target.port())[1], '\x00');
    s.send(request);
    const std::string answer = s.read_to_close();
    EXPECT_THAT(answer, HasSubstr("hello through the proxy"));
    up += request.size();
    down += answer.size();
  }
  {
    // An absolute-form request through the HTTP side.
    httplib::Client via("http://127.0.0.1:" + std::to_string(target.port()));
    via.set_proxy("127.0.0.1", port);
    const auto res = via.Get("/hello");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "hello through the proxy");
  }
  // One request for each of the three ways in: CONNECT, SOCKS5 and absolute form. The refused
  // targets below come after this count.
  EXPECT_EQ(target.request_count(), 3u);
  {
    // Only loopback targets are dialled.
    Socket s(port);
    s.send("CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n");
    EXPECT_THAT(s.read_until("\r\n\r\n"), testing::StartsWith("HTTP/1.1 403"));
    Socket t(port);
    // SOCKS5 code 2 means "not allowed by ruleset", the counterpart of the 403 that the HTTP side
    // gives for the same address.
    EXPECT_EQ(socks5_connect(t, "192.0.2.1", 443)[1], '\x02');
  }

  // The totals are compared only once no connection is listed as open, so that bytes still on
  // their way do not disturb the check.
  ASSERT_TRUE(wait_until([&] {
    const json totals = json::parse(c.Get("/connections", bearer())->body);
    return totals["connections"].empty();
  }));
  const json totals = json::parse(c.Get("/connections", bearer())->body);
  // Exact for the two raw connections; the httplib one adds its own bytes on top.
  EXPECT_GT(totals["uploadTotal"].get<std::uint64_t>(), up);
  EXPECT_GT(totals["downloadTotal"].get<std::uint64_t>(), down);
  EXPECT_THAT(engine.out(), HasSubstr("inbound/mixed[mixed-in]: inbound connection to 127.0.0.1:"));
}

// The route's final and the selector's current member pick the outbound; a node the stand-in
// cannot speak, or whose upstream is closed, fails the connection instead of going direct.
TEST_F(Engine, MixedInboundCarriesEachConnectionThroughTheSelectedOutbound) {
  LoopbackServer target(Scheme::Http);
  target.reply("GET", "/hello", 200, "hello");
  RelayProxy socks_upstream(RelayProxy::Kind::Socks5);
  RelayProxy http_upstream(RelayProxy::Kind::HttpConnect);
  // A port with no listener, so the node that uses it has an upstream that refuses the connection.
  const int closed = unused_port();
  json config = base_config();
  // Both upstream kinds get the same user name and password, which the relays later report as
  // "cred:cred".
  auto node = [](const char* tag, const char* type, int port) {
    return json{{"tag", tag}, {"type", type}, {"server", "127.0.0.1"}, {"server_port", port},
                {"username", "cred"}, {"password", "cred"}};
  };
  auto& outbounds = config["outbounds"];
  outbounds.push_back(node("n-socks", "socks", socks_upstream.port()));
  outbounds.push_back(node("n-http", "http", http_upstream.port()));
  outbounds.push_back(node("n-closed", "socks", closed));
  outbounds.push_back({{"tag", "n-vless"}, {"type", "vless"}, {"server", "127.0.0.1"}, {"server_port", 1},
                       {"uuid", "550e8400-e29b-41d4-a716-446655440000"}});
  // Replaces selectorMain's members with one node for each outcome, so that a PUT is enough to
  // move from case to case within one engine.
  outbounds[2]["outbounds"] = {"n-socks", "n-http", "n-closed", "n-vless", "direct", "block"};
  outbounds[2]["default"] = "n-socks";
  // base_config() ends in selectorOther, whose default is "direct". Without this line the selector
  // switched below would not decide where the connections go.
  config["route"]["final"] = "selectorMain";
  ChildProcess& engine = start(config);
  auto c = client(wait_ready(engine));
  const std::string where = "127.0.0.1:" + std::to_string(target.port());

  struct Case {
    const char* member;
    const char* connect_status;  // the HTTP CONNECT reply
    char socks_reply;
    RelayProxy* upstream;        // the one that carries it, if any
  };
  // The SOCKS codes follow the protocol: 0 success, 1 general failure, 2 not allowed, 5 connection
  // refused. The HTTP side has just two failure answers: 502 when the node cannot carry the
  // connection and 403 when the outbound blocks it.
  const Case cases[] = {
      {"n-socks", "HTTP/1.1 200", '\x00', &socks_upstream}, {"n-http", "HTTP/1.1 200", '\x00', &http_upstream},
      {"n-vless", "HTTP/1.1 502", '\x01', nullptr},         {"n-closed", "HTTP/1.1 502", '\x05', nullptr},
      {"direct", "HTTP/1.1 200", '\x00', nullptr},          {"block", "HTTP/1.1 403", '\x02', nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.member);
    ASSERT_EQ(c.Put("/proxies/selectorMain", bearer(), json{{"name", k.member}}.dump(), "application/json")->status, 204);
    // The counters keep growing over the whole loop, so each round compares differences. In the
    // "direct" round both relays must show 0 new connections.
    const int socks_before = socks_upstream.connections(), http_before = http_upstream.connections();
    const std::size_t served_before = target.request_count();
    {
      Socket s(mixed_port());
      s.send("CONNECT " + where + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_THAT(s.read_until("\r\n\r\n"), testing::StartsWith(k.connect_status));
    }
    {
      Socket s(mixed_port());
      const std::string reply = socks5_connect(s, "127.0.0.1", target.port());
      ASSERT_EQ(reply.size(), 10u);
      EXPECT_EQ(reply[1], k.socks_reply);
      // Only an open tunnel gets a request; after a refusal there is nothing to send it through.
      if (reply[1] == '\x00') {
        s.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_THAT(s.read_to_close(), HasSubstr("hello"));
      }
    }
    // A carried case opens two tunnels, one by CONNECT and one by SOCKS5, but only the SOCKS5 one
    // sends a GET. The target therefore serves one more request while the chosen upstream sees two
    // more connections.
    const bool carried = std::string(k.connect_status) == "HTTP/1.1 200";
    EXPECT_EQ(target.request_count(), served_before + (carried ? 1 : 0));
    EXPECT_EQ(socks_upstream.connections() - socks_before, k.upstream == &socks_upstream ? 2 : 0);
    EXPECT_EQ(http_upstream.connections() - http_before, k.upstream == &http_upstream ? 2 : 0);
    if (k.upstream) {
      // The relay counts by "host:port" of the destination. Each upstream is selected in a single
      // round, so the absolute count is 2 here.
      EXPECT_EQ(k.upstream->counts()[where].connections, 2);
      EXPECT_GT(k.upstream->counts()[where].received, 0u);
    }
  }
  // The node's credential reaches its upstream; the failures are logged and recorded.
  EXPECT_THAT(socks_upstream.credentials(), testing::Contains("cred:cred"));
  EXPECT_THAT(http_upstream.credentials(), testing::Contains("cred:cred"));
  const json recorded = state()["outbound_failures"];
  ASSERT_TRUE(recorded.is_array());
  // A set, because the CONNECT and the SOCKS5 attempt may each record a failure for the same node.
  // "block" must not appear: a refusal by that outbound does not count as a failure.
  std::set<std::string> failed;
  for (const auto& f : recorded) failed.insert(f["outbound"].get<std::string>() + "/" + f["type"].get<std::string>());
  EXPECT_EQ(failed, (std::set<std::string>{"n-vless/vless", "n-closed/socks"}));
  // Only connections carried by a node are counted here, two for each working one. "direct",
  // "block" and the two failing nodes have no entry.
  EXPECT_EQ(state()["outbound_connections"], json({{"n-socks", 2}, {"n-http", 2}}));
  EXPECT_EQ(stop(engine), 0);
  EXPECT_THAT(engine.err(), HasSubstr("outbound/vless[n-vless]: " + where + ": the stand-in cannot carry traffic"));
}

TEST_F(Engine, ConnectionsListOpenOnesAndTrafficStreamsPerSecond) {
  LoopbackServer target(Scheme::Http);
  ChildProcess& engine = start(base_config());
  auto c = client(wait_ready(engine));
  Socket s(mixed_port());
  s.send("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n");
  s.read_until("\r\n\r\n");
  // No "Connection: close" here: under HTTP/1.1 the connection then stays open by default, so it
  // is still listed when /connections is read. The answer to /x does not matter.
  s.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  // Waits until the request has reached the target, so its bytes have passed through the engine
  // before they are compared.
  ASSERT_TRUE(target.wait_for_requests(1, std::chrono::seconds(10)));

  const json open = json::parse(c.Get("/connections", bearer())->body);
  ASSERT_EQ(open["connections"].size(), 1u);
  EXPECT_EQ(open["connections"][0]["metadata"]["destinationPort"], std::to_string(target.port()));
  // This is the engine's first and only connection, so its own upload must equal the total.
  EXPECT_EQ(open["connections"][0]["upload"], open["uploadTotal"]);
  // The exit first, then the groups that led to it.
  EXPECT_EQ(open["connections"][0]["chains"], json::array({"direct", "selectorOther"}));

  std::string first_line;
  // The answer is a stream, so the receiver returns false once a newline has arrived, which makes
  // httplib drop the request. Without that the call would keep reading.
  c.Get("/traffic", bearer(), [&](const char* data, std::size_t n) {
    first_line.append(data, n);
    return first_line.find('\n') == std::string::npos;
  });
  // A chunk may hold more than the first line, so the text is cut at the newline before parsing.
  const json tick = json::parse(first_line.substr(0, first_line.find('\n')));
  EXPECT_TRUE(tick["up"].is_number_unsigned());
  EXPECT_TRUE(tick["down"].is_number_unsigned());
}

TEST_F(Engine, SystemProxyIsSetUnderTheKeyfileBackendAndClearedOnSigterm) {
  const auto config_home = dir_ / "xdg-config";
  std::filesystem::create_directories(config_home);
  // The same variables go to the engine and to each gsettings call. Both therefore use a settings
  // file inside the test's folder, and the desktop's real proxy settings are not touched.
  const Env env = {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", config_home.string()}};
  // gsettings prints strings with their single quotes and numbers bare, so the expected values
  // below are "'manual'" but a plain port.
  const auto get = [&](const std::string& schema, const std::string& key) {
    const Finished f = run_to_end({"/usr/bin/gsettings", "get", schema, key}, env);
    EXPECT_EQ(f.code, 0) << f.err;
    return f.out.substr(0, f.out.find('\n'));
  };
  json config = base_config();
  config["inbounds"][0]["set_system_proxy"] = true;
  ChildProcess& engine = start(config, "engine", env);
  wait_ready(engine);
  const std::string port = std::to_string(mixed_port());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"}) {
    SCOPED_TRACE(schema);
    EXPECT_EQ(get(schema, "host"), "'127.0.0.1'");
    EXPECT_EQ(get(schema, "port"), port);
  }
  EXPECT_EQ(state()["system_proxy"], "manual");
  // The settings file exists under the test's own folder, which shows where the engine's change
  // was stored.
  EXPECT_TRUE(std::filesystem::exists(config_home / "glib-2.0" / "settings" / "keyfile"));

  // The proxy must be off again by the time the process has ended, so the mode is read only after
  // stop() returns.
  EXPECT_EQ(stop(engine, SIGTERM), 0) << engine.err();
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(state()["system_proxy"], "none");
}

TEST_F(Engine, SystemProxyIsLeftAloneUnderAnyOtherBackend) {
  // Only the path is formed; the folder is not created. The last check can then take its absence
  // as proof that nothing was written there.
  const auto config_home = dir_ / "xdg-config";
  json config = base_config();
  config["inbounds"][0]["set_system_proxy"] = true;
  ChildProcess& engine = start(config, "engine",
                               {{"GSETTINGS_BACKEND", "memory"}, {"XDG_CONFIG_HOME", config_home.string()}});
  wait_ready(engine);
  EXPECT_TRUE(state()["system_proxy"].is_null());
  EXPECT_THAT(engine.err(), HasSubstr("system proxy left alone: GSETTINGS_BACKEND is not keyfile"));
  EXPECT_FALSE(std::filesystem::exists(config_home));
}

TEST_F(Engine, SigtermAndSigintEndItWithStatusZeroAndTwoRunAtOnce) {
  // Different names give the two engines separate configuration, cache and state files, and port 0
  // gives them separate ports.
  ChildProcess& first = start(base_config("first"), "first");
  ChildProcess& second = start(base_config("second"), "second");
  const std::string a = wait_ready(first, "first"), b = wait_ready(second, "second");
  EXPECT_NE(a, b);
  EXPECT_EQ(client(a).Get("/version", bearer())->status, 200);
  EXPECT_EQ(client(b).Get("/version", bearer())->status, 200);
  EXPECT_EQ(state("first")["pid"], first.pid());
  EXPECT_EQ(state("first")["argv"][1], "run");
  EXPECT_EQ(state("second")["config_path"], (dir_ / "second.json").string());

  EXPECT_EQ(stop(first, SIGTERM), 0);
  // Ending the first engine must not disturb the second, so it is asked again before its own stop.
  EXPECT_EQ(client(b).Get("/version", bearer())->status, 200);
  EXPECT_EQ(stop(second, SIGINT), 0);
  EXPECT_THAT(first.out(), HasSubstr("INFO[0000] sing-box started"));
  EXPECT_EQ(state("second")["stopped_by"], "SIGINT");
}

// ---- knobs ----

TEST_F(Engine, ExitKnobs) {
  struct Case {
    const char* name;
    json knobs;
    bool becomes_ready;
    int code;  // 128 + signal for a signal
  };
  // A signal shows as 128 plus its number: 137 for SIGKILL and 139 for SIGSEGV. Exit code 0 has
  // its own row, since an engine that ends at once with success still never became ready.
  const Case cases[] = {
      {"at once", {{"exit_at_once", 3}}, false, 3},
      {"at once with success", {{"exit_at_once", 0}}, false, 0},
      {"later with a code", {{"exit_after_ms", 300}, {"exit_code", 5}}, true, 5},
      {"later by a signal", {{"exit_after_ms", 300}, {"exit_signal", "SIGKILL"}}, true, 128 + SIGKILL},
      {"later by a crash", {{"exit_after_ms", 300}, {"exit_signal", "SIGSEGV"}}, true, 128 + SIGSEGV},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The rounds share the name "engine" and so the state file. A leftover from the round before
    // could make wait_ready() accept an engine that is already gone.
    std::filesystem::remove(state_path());
    ChildProcess& engine = start(with_knobs(k.knobs));
    // Left out for engines that exit at once, because wait_ready() reports a failure when the
    // process ends before it is ready.
    if (k.becomes_ready) wait_ready(engine);
    const auto status = engine.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code_of(*status), k.code) << engine.err();
    if (!k.becomes_ready) {
      EXPECT_TRUE(state()["ready_at_ms"].is_null());
    }
  }
}

TEST_F(Engine, ControlInterfaceOpensLateOrNever) {
  ChildProcess& late = start(with_knobs({{"control_api_after_ms", 600}}));
  // The log line, not the state file, marks the start here, because the control interface is meant
  // to open only later.
  ASSERT_TRUE(wait_until([&] { return late.out().find("sing-box started") != std::string::npos; }));
  EXPECT_TRUE(state()["controller"].is_null());
  wait_ready(late);
  const json s = state();
  // Both times come from the engine's own record, so the time the test spends polling does not
  // blur the 600 ms.
  EXPECT_GE(s["ready_at_ms"].get<std::int64_t>() - s["started_at_ms"].get<std::int64_t>(), 600);

  // A name of its own keeps this engine's files apart from those of the first, which is still
  // running.
  ChildProcess& never = start(with_knobs({{"no_control_api", true}}, "never"), "never");
  // wait_ready() cannot be used for this engine, as no control address will ever appear. The start
  // message and a live process stand in for it.
  ASSERT_TRUE(wait_until([&] { return never.out().find("sing-box started") != std::string::npos; }));
  EXPECT_TRUE(never.running());
  EXPECT_TRUE(state("never")["controller"].is_null());
  EXPECT_THAT(never.out(), testing::Not(HasSubstr("clash-api")));
}

TEST_F(Engine, SlowRepliesRefusedSecretAndScriptedPutStatus) {
  ChildProcess& engine = start(with_knobs({{"reply_delay_ms", 400}, {"put_status", {{"selectorOther", 404}}}}));
  auto c = client(wait_ready(engine));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Get("/version", bearer())->status, 200);
  // Only a lower bound is checked: a busy machine may add time to the 400 ms but cannot take any
  // away.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
  EXPECT_EQ(c.Put("/proxies/selectorMain", bearer(), R"({"name":"block"})", "application/json")->status, 204);
  // "direct" is a valid member of selectorOther and would normally give 204, so the 404 can only
  // come from the knob. The PUT before it shows that other selectors keep their usual answer.
  const auto scripted = c.Put("/proxies/selectorOther", bearer(), R"({"name":"direct"})", "application/json");
  EXPECT_EQ(scripted->status, 404);
  EXPECT_FALSE(scripted->body.empty());

  ChildProcess& refusing = start(with_knobs({{"refuse_secret", true}}, "refusing"), "refusing");
  // The secret sent is the configured one, yet the answer is 401. wait_ready() still works because
  // it reads the state file and sends no request.
  EXPECT_EQ(client(wait_ready(refusing, "refusing")).Get("/version", bearer())->status, 401);
}

TEST_F(Engine, ScriptedDelaysPerTag) {
  // The value is looked up by the tag that was asked for: selectorMain times out although its
  // member "direct" is scripted with 42. A number is returned as the delay, 0 included, while
  // "fail" becomes 503 and "timeout" 504.
  ChildProcess& engine = start(with_knobs({{"delay", {{"direct", 42}, {"block", "fail"}, {"selectorMain", "timeout"}, {"selectorOther", 0}}}}));
  auto c = client(wait_ready(engine));
  const auto delay = [&](const std::string& tag) {
    // The address is one that a real delay request answers with 503, so a 200 shows that the
    // scripted value was used without dialling.
    return c.Get("/proxies/" + tag + "/delay?timeout=200&url=http%3A%2F%2F192.0.2.1%2F", bearer());
  };
  const auto fixed = delay("direct");
  EXPECT_EQ(fixed->status, 200);
  EXPECT_EQ(json::parse(fixed->body), json::parse(R"({"delay":42})"));
  EXPECT_EQ(json::parse(delay("selectorOther")->body), json::parse(R"({"delay":0})"));
  EXPECT_EQ(delay("block")->status, 503);
  EXPECT_EQ(delay("selectorMain")->status, 504);
}

TEST_F(Engine, ScriptedLogLinesReachTheirStreamsByteForByte) {
  // The "hex" form carries bytes that are not valid UTF-8 and so cannot stand in JSON text: "ff fe
  // 41 0a" is two such bytes, an "A" and a newline.
  ChildProcess& engine = start(with_knobs({{"log_lines",
                                            {{{"stream", "stderr"}, {"text", "abc\r\n"}},
                                             {{"stream", "stdout"}, {"text", "   \n\n"}},
                                             {{"stream", "stdout"}, {"hex", "ff fe 41 0a"}},
                                             {{"stream", "stdout"}, {"text", "after\n"}}}}}));
  wait_ready(engine);
  EXPECT_THAT(engine.err(), testing::StartsWith("abc\r\n"));
  // The three stdout entries arrive in the order given, blank lines and all, ahead of the engine's
  // own log output. The stderr entry does not appear among them.
  EXPECT_THAT(engine.out(), testing::StartsWith("   \n\n\xff\xfe\x41\nafter\n"));
}

TEST_F(Engine, IgnoredSigtermLeavesItRunningUntilSigint) {
  ChildProcess& engine = start(with_knobs({{"ignore_sigterm", true}}));
  auto c = client(wait_ready(engine));
  engine.signal(SIGTERM);
  // An empty result means that the process had not ended within half a second of the signal.
  EXPECT_FALSE(engine.wait_for(std::chrono::milliseconds(500)));
  EXPECT_EQ(c.Get("/version", bearer())->status, 200);
  // SIGINT is not covered by the knob and still ends the engine cleanly.
  EXPECT_EQ(stop(engine, SIGINT), 0);
}

TEST_F(Engine, ScriptedTrafficTotalsStepThenRepeat) {
  ChildProcess& engine =
      start(with_knobs({{"traffic_totals", {{{"upload", 10}, {"download", 20}}, {{"upload", 30}, {"download", 50}}}}}));
  auto c = client(wait_ready(engine));
  // Each call is one GET of /connections, and each GET moves the script one step on. An extra read
  // anywhere in this test would shift the values expected below.
  const auto totals = [&] {
    const json t = json::parse(c.Get("/connections", bearer())->body);
    return std::pair(t["uploadTotal"].get<std::uint64_t>(), t["downloadTotal"].get<std::uint64_t>());
  };
  using Totals = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(totals(), Totals(10, 20));
  EXPECT_EQ(totals(), Totals(30, 50));
  // The script has two steps, so the third read repeats the last one instead of starting over or
  // falling to zero.
  EXPECT_EQ(totals(), Totals(30, 50));
}

}  // namespace
}  // namespace taloma::test
