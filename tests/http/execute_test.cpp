/*
 * Exercises http_execute, which sends one request through a given client and reports trouble with
 * one of two error pairs chosen by the caller, whereas an answer with any tested HTTP status is a
 * success. Tests call it through the fixture's run() and pass most failures to
 * expect_network_error(), which checks the pair and its details; the timeout pair has other
 * details and is compared on its own. The loopback server's request log shows which headers and
 * body were sent, or that nothing was.
 */
#include "http/execute.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rt/task.hpp"
#include "support/loopback.hpp"

namespace taloma::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::LoopbackServer;
using test::Scheme;

// The pairs differ in both code and message, so a test can tell which of the two was chosen.
const ErrorPair kTimeout{"SINGBOX_CONTROL_TIMEOUT", "Timed out while talking to sing-box control API"};
const ErrorPair kNetwork{"SINGBOX_CONTROL_UNREACHABLE", "Cannot reach sing-box control API"};

const Client& shared() {
  static const Client client = *build_shared_client();
  return client;
}

class HttpExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_test_ca();
    server.reply("*", "/ok", 200, "fine");
    server.reply("*", "/boom", 500, "broken");
  }

  // The defaults suit the plain-http server below: a client without the https-only switch and a
  // limit of 20000 ms, long enough not to interfere.
  core::Result<Response> run(std::string_view method, const std::string& url, const Headers& headers = {},
                             const std::optional<json>& body = std::nullopt, std::uint64_t timeout_ms = 20000,
                             const Client& client = shared()) {
    return http_execute(client, method, url, headers, body, timeout_ms, kTimeout, kNetwork);
  }

  // Asserts a network error with the standard details and returns its reason.
  static std::string expect_network_error(const core::Result<Response>& r, std::string_view method,
                                          const std::string& url) {
    // EXPECT with an early return stands in for ASSERT, which can't be used in a function that
    // returns a value. The return is needed because error() may not be read from a success.
    EXPECT_FALSE(r);
    if (r) return {};
    EXPECT_EQ(r.error().code, kNetwork.code);
    EXPECT_EQ(r.error().message, kNetwork.message);
    EXPECT_TRUE(r.error().details);
    if (!r.error().details) return {};
    const json& d = *r.error().details;
    // Exactly method, url and reason; a network error carries no timeoutMs.
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d.value("method", ""), method);
    EXPECT_EQ(d.value("url", ""), url);
    EXPECT_TRUE(d.contains("reason") && d["reason"].is_string() && !d["reason"].get<std::string>().empty());
    return d.value("reason", "");
  }

  // GoogleTest makes a new fixture object for each test, so each one starts with a fresh server
  // and an empty request log.
  LoopbackServer server{Scheme::Http};
};

TEST_F(HttpExecuteTest, ContentLengthOnlyForPostWithoutBody) {
  struct Case {
    const char* method;
    std::size_t lengths;
  };
  // A POST without a body announces a length of 0 explicitly, while GET and DELETE send no such
  // header at all.
  for (const Case& c : {Case{"POST", 1}, Case{"GET", 0}, Case{"DELETE", 0}}) {
    server.clear_requests();
    auto r = run(c.method, server.url("/ok"));
    ASSERT_TRUE(r) << c.method;
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].header_count("Content-Length"), c.lengths) << c.method;
    if (c.lengths == 1) {
      EXPECT_EQ(seen[0].header("Content-Length"), "0");
    }
    EXPECT_EQ(seen[0].header_count("Content-Type"), 0u) << c.method;
    EXPECT_EQ(seen[0].header_count("User-Agent"), 0u) << c.method;
  }
}

TEST_F(HttpExecuteTest, JsonBodyCarriesExactlyOneContentType) {
  struct Case {
    const char* name;
    Headers headers;
    const char* expected;
  };
  // A caller's Content-Type replaces the JSON default, and the name is matched without regard to
  // case: the lower-case entry must not lead to a second header.
  const Case cases[] = {
      {"default", {}, "application/json"},
      {"caller's", {{"Content-Type", "application/vnd.test+json"}}, "application/vnd.test+json"},
      {"caller's lower case", {{"content-type", "text/plain"}}, "text/plain"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    auto r = run("PUT", server.url("/ok"), c.headers, json{{"name", "node a"}, {"n", 1}});
    ASSERT_TRUE(r) << c.name;
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header_count("Content-Type"), 1u) << c.name;
    EXPECT_EQ(seen[0].header("Content-Type"), c.expected) << c.name;
    // nlohmann's json keeps object keys sorted and dumps without spaces, so "n" precedes "name"
    // although it was given second.
    EXPECT_EQ(seen[0].body, R"({"n":1,"name":"node a"})") << c.name;
  }
}

TEST_F(HttpExecuteTest, HeadersAreSentInOrderWithRepeats) {
  auto r = run("GET", server.url("/ok"),
               {{"Authorization", "Bearer s3cret"}, {"X-Multi", "one"}, {"X-Multi", "two"}});
  ASSERT_TRUE(r);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer s3cret");
  const auto [first, last] = seen[0].headers.equal_range("X-Multi");
  std::vector<std::string> values;
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  // Both values must arrive as separate headers in the caller's order, neither merged nor
  // overwritten.
  EXPECT_EQ(values, (std::vector<std::string>{"one", "two"}));
}

TEST_F(HttpExecuteTest, StatusIsNotJudged) {
  auto r = run("GET", server.url("/boom"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 500);
  EXPECT_EQ(r->read_all().value_or(""), "broken");
  // No route matches, so the server answers 404, which is still a completed exchange.
  auto missing = run("GET", server.url("/nothing-here"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status(), 404);
}

TEST_F(HttpExecuteTest, InvalidRequestsFailWithTheNetworkErrorAndSendNothing) {
  const std::string url = server.url("/ok");
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    Headers headers;
  };
  // Each row has a single defect. The NUL value passes its length, 3, because a plain literal
  // would end at the NUL and leave the valid value "a". The row with a good header first shows
  // that a later bad one still stops the whole request.
  const Case cases[] = {
      {"CR in value", "GET", url, {{"X-A", "a\rb"}}},
      {"LF in value", "GET", url, {{"X-A", "a\nInjected: 1"}}},
      {"NUL in value", "GET", url, {{"X-A", std::string("a\0b", 3)}}},
      {"space in name", "GET", url, {{"X A", "v"}}},
      {"colon in name", "GET", url, {{"X:A", "v"}}},
      {"empty name", "GET", url, {{"", "v"}}},
      {"bad header after good", "GET", url, {{"X-Good", "1"}, {"X-Bad", "\r\n"}}},
      {"url without scheme", "GET", "127.0.0.1/ok", {}},
      {"url that does not parse", "GET", "http://exa mple.test/", {}},
      {"scheme not http", "GET", "ftp://127.0.0.1/ok", {}},
      {"method with space", "GE T", url, {}},
  };
  for (const auto& c : cases) {
    auto r = run(c.method, c.url, c.headers);
    // The details must repeat method and URL exactly as given, even where these are what is
    // malformed.
    expect_network_error(r, c.method, c.url);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpExecuteTest, PlainHttpOnHttpsOnlyClientsIsRefusedBeforeSending) {
  const std::string url = server.url("/ok");
  for (const Client* client : {&api_client(), &get_external_client()}) {
    auto r = run("GET", url, {}, std::nullopt, 20000, *client);
    expect_network_error(r, "GET", url);
  }
  EXPECT_EQ(server.request_count(), 0u);
  // The same URL goes through on the default client, so the refusals above stem from the client's
  // switch and not from the request.
  auto sent = run("GET", url);
  ASSERT_TRUE(sent);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpExecuteTest, TransportFailuresCarryTheClientText) {
  LoopbackServer secure(Scheme::Https);
  secure.redirect("/down", 302, server.url("/ok"));
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/x";
  // Nothing listens on the port, so the connection itself fails and the reason has to explain it.
  const std::string reason = expect_network_error(run("GET", refused), "GET", refused);
  EXPECT_FALSE(reason.empty());
  const std::string down = secure.url("/down");
  const std::string redirect_reason = expect_network_error(run("POST", down), "POST", down);
  // The client's own text is passed on as the reason, so the cause stays visible behind the
  // generic message.
  EXPECT_NE(redirect_reason.find("Unsafe redirect refused"), std::string::npos) << redirect_reason;
}

TEST_F(HttpExecuteTest, SilentPeerYieldsTheTimeoutError) {
  test::SilentPeer peer;
  // Over https the peer's silence already stalls the TLS handshake, so the limit has to cover
  // connection setup as well.
  for (const char* scheme : {"http", "https"}) {
    const std::string url = peer.url(scheme, "/version?x=1");
    auto r = run("GET", url, {{"Authorization", "Bearer x"}}, std::nullopt, 300);
    ASSERT_FALSE(r) << scheme;
    EXPECT_EQ(r.error().code, kTimeout.code);
    EXPECT_EQ(r.error().message, kTimeout.message);
    ASSERT_TRUE(r.error().details);
    // Compares the whole object: the limit appears in milliseconds as passed in, there is no
    // reason field, and the Authorization header is not included.
    EXPECT_EQ(*r.error().details, (json{{"method", "GET"}, {"url", url}, {"timeoutMs", 300}})) << scheme;
  }
  EXPECT_GE(peer.accepted(), 2u);
}

TEST_F(HttpExecuteTest, DeadlineCoversTheHeadButNotTheBody) {
  server.on("GET", "/slow-body", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("head;", 5);
        return true;
      }
      server.pause(1500ms);
      sink.write("tail", 4);
      sink.done();
      return true;
    });
  });
  // The server pauses 1500 ms in mid-body, longer than this 1000 ms limit, yet the body must still
  // arrive whole. A timeout set directly on a Request covers the body too, so the limit here has
  // to work differently.
  auto r = run("GET", server.url("/slow-body"), {}, std::nullopt, 1000);
  ASSERT_TRUE(r) << core::debug_string(r.error());
  const auto body = r->read_all();
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "head;tail");
}

TEST_F(HttpExecuteTest, AbortedTaskEndsItsTransferPromptly) {
  test::SilentPeer peer;
  const std::string url = peer.url("http", "/version");
  std::optional<core::Result<Response>> outcome;
  // Ten minutes, so that the limit can't end the transfer within the 10 s allowed after the abort.
  auto task = rt::spawn([&] { outcome = run("GET", url, {}, std::nullopt, 600000); }, "silent-peer");
  // Aborting before the peer has a connection would test a task that has not begun its transfer.
  ASSERT_TRUE(peer.wait_for_connection(10s));
  task.abort();
  ASSERT_TRUE(task.wait_for_ms(10000));
  // The task counts as aborted although its function ran to its end and stored an outcome. That
  // outcome uses the network pair, not the timeout pair.
  EXPECT_EQ(task.outcome(), rt::TaskOutcome::Aborted);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().code, kNetwork.code);
}

}  // namespace
}  // namespace taloma::http
