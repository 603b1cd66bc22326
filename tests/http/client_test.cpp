/*
 * Runs the HTTP clients against loopback servers and checks both what the caller gets back and
 * what the server saw. A test registers routes, sends a request made by the fixture's get(), then
 * reads the server's request log or count to prove that something was, or was not, sent. Rules
 * that concern all three long-lived clients loop over one table; other tests pick a client whose
 * switches let the scenario through, and the proxy test builds its own. The servers are local to
 * each test, so their logs start fresh while the clients carry on from test to test.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rt/task.hpp"
#include "support/loopback.hpp"

namespace taloma::http {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Scheme;

// The static is built on the first call, thread-safely, and then lives for the whole process, so
// connections can be reused between calls. Returning a reference also gives the function the
// signature that NamedClient::get needs.
const Client& shared_client_for_tests() {
  static const Client client = *build_shared_client();
  return client;
}

// "/stall" sends five bytes of its body, then nothing until `pause` ends (or the server stops).
void serve_stalling_body(LoopbackServer& server, std::chrono::milliseconds pause) {
  // The handlers run while a response is being served, after this function has returned. They
  // therefore copy pause but hold the server by reference, so the server must outlive the
  // exchange.
  server.on("GET", "/stall", [&server, pause](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&server, pause](size_t offset, httplib::DataSink& sink) {
      // httplib calls the provider again with the count of body bytes written so far: the first
      // call sees 0 and writes, the second sees 5 and goes on to the pause.
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      server.pause(pause);
      // Returning false without sink.done() breaks the response off, so "first" can't pass for a
      // complete body.
      return false;
    });
  });
}

// Holds a function instead of a client, so the constant table below builds no client until a test
// calls get(). The strict field is the expected behaviour on cross-host redirects, not a setting
// passed to the client.
struct NamedClient {
  const char* name;
  const Client& (*get)();
  bool strict;
};

// The strict column must agree with the redirect.strict values checked in
// ClientsCarryTheirSwitches, or the cross-host test expects the wrong outcome. The first two
// clients are https-only, so every loop over this table has to start from an https URL.
const NamedClient kAllClients[] = {
    {"api_client", &api_client, true},
    {"external_client", &get_external_client, false},
    {"shared_client", &shared_client_for_tests, false},
};

class HttpClientTest : public ::testing::Test {
 protected:
  // Has to come before any HTTPS exchange: the tests expect the default loopback certificate to be
  // accepted and one from a separately generated CA to be refused.
  void SetUp() override { test::trust_test_ca(); }

  // Leaves the method at the Request default, which the GET routes rely on. The 20 s limit keeps a
  // hung exchange from blocking the run; the deadline and abort tests replace it.
  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    r.timeout = 20s;
    return r;
  }
};

TEST_F(HttpClientTest, ClientsCarryTheirSwitches) {
  EXPECT_TRUE(api_client().options().https_only);
  EXPECT_TRUE(api_client().options().redirect.strict);
  EXPECT_TRUE(get_external_client().options().https_only);
  EXPECT_FALSE(get_external_client().options().redirect.strict);
  EXPECT_FALSE(shared_client_for_tests().options().https_only);
  EXPECT_FALSE(shared_client_for_tests().options().redirect.strict);
  // The lazy holders hand out one client per process.
  EXPECT_EQ(&api_client(), &api_client());
}

TEST_F(HttpClientTest, PlainHttpIsRefusedBeforeSendingOnHttpsOnlyClients) {
  LoopbackServer plain(Scheme::Http);
  plain.reply("GET", "/x", 200, "ok");
  for (const auto* client : {&api_client(), &get_external_client()}) {
    const auto r = client->send(get(plain.url("/x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::SchemeRefused);
  }
  // The error alone would not show that nothing was sent, the count does. The same URL then works
  // on the client without the https-only switch, which rules out a broken route as the cause of
  // the 0.
  EXPECT_EQ(plain.request_count(), 0u);
  const auto r = shared_client_for_tests().send(get(plain.url("/x")));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(plain.request_count(), 1u);
}

TEST_F(HttpClientTest, HttpsToHttpRedirectIsRefusedOnEveryClient) {
  LoopbackServer secure(Scheme::Https);
  LoopbackServer plain(Scheme::Http);
  plain.reply("GET", "/landing", 200, "plain");
  secure.redirect("/go", 302, plain.url("/landing"));
  // The shared client may send plain http, so its refusal can only come from the redirect rule.
  // The https-only clients must report Redirect here too, not SchemeRefused.
  for (const auto& c : kAllClients) {
    const auto r = c.get().send(get(secure.url("/go")));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::Redirect) << c.name;
    EXPECT_NE(r.error().text.find("Unsafe redirect refused"), std::string::npos) << c.name << r.error().text;
  }
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(HttpClientTest, CrossHostRedirectsDependOnTheClient) {
  LoopbackServer first(Scheme::Https);
  LoopbackServer other(Scheme::Https);
  other.reply("GET", "/there", 200, "other host");
  first.reply("GET", "/here", 200, "same host");
  // "localhost" against "127.0.0.1": another host, not only another port.
  first.redirect("/cross", 302, other.url("/there", "localhost"));
  // A Location without scheme and host is resolved against the URL that sent it, so this hop stays
  // on the first server and even the strict client follows it.
  first.redirect("/local", 302, "/here");
  for (const auto& c : kAllClients) {
    auto cross = c.get().send(get(first.url("/cross")));
    if (c.strict) {
      ASSERT_FALSE(cross) << c.name;
      EXPECT_EQ(cross.error().kind, ErrorKind::Redirect);
      EXPECT_NE(cross.error().text.find("Unsafe redirect refused"), std::string::npos);
    } else {
      ASSERT_TRUE(cross) << c.name << ": " << cross.error().text;
      EXPECT_EQ(cross->status(), 200);
      // After a redirect, url() is the address that finally answered, not the one asked for.
      EXPECT_EQ(cross->url(), other.url("/there", "localhost"));
      auto body = cross->read_all();
      ASSERT_TRUE(body);
      EXPECT_EQ(*body, "other host");
    }
    auto local = c.get().send(get(first.url("/local")));
    ASSERT_TRUE(local) << c.name << ": " << local.error().text;
    EXPECT_EQ(local->status(), 200);
    EXPECT_EQ(local->read_all().value_or(""), "same host");
  }
  // Three clients each ask for /cross once and the strict one stops before contacting the other
  // host, which leaves 3 - 1 = 2 requests.
  EXPECT_EQ(other.request_count(), 2u);
}

TEST_F(HttpClientTest, PlainHttpStartStaysWithinItsOrigin) {
  LoopbackServer start(Scheme::Http);
  LoopbackServer elsewhere(Scheme::Http);
  LoopbackServer secure(Scheme::Https);
  start.reply("GET", "/b", 200, "b");
  elsewhere.reply("GET", "/c", 200, "c");
  secure.reply("GET", "/d", 200, "d");
  start.redirect("/same", 301, start.url("/b"));
  start.redirect("/port", 302, elsewhere.url("/c"));
  start.redirect("/upgrade", 302, secure.url("/d"));
  // The only one of the three clients that can start from plain http, as the other two refuse the
  // scheme before sending.
  const Client& shared = shared_client_for_tests();
  auto same = shared.send(get(start.url("/same")));
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_EQ(same->read_all().value_or(""), "b");
  // Port and scheme both belong to the origin, so another port on the same address is refused, and
  // so is a move up to https.
  for (const char* path : {"/port", "/upgrade"}) {
    const auto r = shared.send(get(start.url(path)));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, ErrorKind::Redirect) << path;
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(secure.request_count(), 0u);
}

TEST_F(HttpClientTest, NineRedirectsSucceedAndTheTenthFails) {
  LoopbackServer server(Scheme::Https);
  // Nine redirects take ten requests, the tenth being answered with the body. The longer chain
  // also gets ten requests, but its tenth answer is one more redirect, which is refused.
  const std::string nine = test::add_redirect_chain(server, "/nine", 9, "arrived");
  const std::string ten = test::add_redirect_chain(server, "/ten", 10, "never");
  for (const auto& c : kAllClients) {
    auto ok = c.get().send(get(nine));
    ASSERT_TRUE(ok) << c.name << ": " << ok.error().text;
    EXPECT_EQ(ok->status(), 200);
    EXPECT_EQ(ok->read_all().value_or(""), "arrived");
    // Drops the ten requests of the chain that succeeded, so that the count below covers the
    // failing chain alone.
    server.clear_requests();
    const auto too_many = c.get().send(get(ten));
    ASSERT_FALSE(too_many) << c.name;
    EXPECT_EQ(too_many.error().kind, ErrorKind::Redirect);
    EXPECT_NE(too_many.error().text.find("Too many redirects"), std::string::npos) << too_many.error().text;
    // /ten/0 .. /ten/9 were requested; the target of the 10th redirect never was.
    EXPECT_EQ(server.request_count(), 10u) << c.name;
    server.clear_requests();
  }
}

TEST_F(HttpClientTest, RedirectsRewriteTheMethodLikeBrowsers) {
  LoopbackServer server(Scheme::Https);
  server.reply("*", "/target", 200, "t");
  server.redirect("/see-other", 303, "/target");
  server.redirect("/temporary", 307, "/target");
  struct Case {
    const char* path;
    const char* method_after;
    const char* body_after;
  };
  // A 303 turns the POST into a GET without a body, while a 307 repeats both method and body. The
  // last two columns describe the second request, the one that reaches /target.
  for (const Case& c : {Case{"/see-other", "GET", ""}, Case{"/temporary", "POST", "payload"}}) {
    server.clear_requests();
    Request r = get(server.url(c.path));
    r.method = "POST";
    r.body = "payload";
    r.headers = {{"Content-Type", "text/plain"}};
    auto response = shared_client_for_tests().send(r);
    ASSERT_TRUE(response) << response.error().text;
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method_after) << c.path;
    EXPECT_EQ(seen[1].body, c.body_after) << c.path;
    // Content-Type describes the body and has to disappear with it: 0 headers are expected after
    // the 303, 1 after the 307.
    EXPECT_EQ(seen[1].header_count("Content-Type"), std::string(c.body_after).empty() ? 0u : 1u) << c.path;
  }
}

TEST_F(HttpClientTest, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  LoopbackServer first(Scheme::Https);
  LoopbackServer other(Scheme::Https);
  other.reply("GET", "/x", 200, "x");
  first.reply("GET", "/x", 200, "x");
  first.redirect("/away", 302, other.url("/x", "localhost"));
  first.redirect("/stay", 302, "/x");
  for (const char* path : {"/away", "/stay"}) {
    Request r = get(first.url(path));
    // X-Keep is the control: it must arrive at the other origin, which shows that the credential
    // is removed by itself and not along with all caller headers.
    r.headers = {{"Authorization", "Bearer secret"}, {"X-Keep", "1"}};
    // This client is not strict, so it follows /away to the other host; the strict one would
    // refuse and leave nothing to inspect.
    ASSERT_TRUE(get_external_client().send(r)) << path;
  }
  const auto away = other.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].header_count("Authorization"), 0u);
  EXPECT_EQ(away[0].header("X-Keep"), "1");
  const auto stay = first.requests();
  ASSERT_EQ(stay.size(), 3u);  // /away, /stay, /x
  EXPECT_EQ(stay[2].header("Authorization"), "Bearer secret");
}

TEST_F(HttpClientTest, UntrustedCertificateFailsTheExchange) {
  const test::Pki foreign = test::generate_pki("Foreign CA");
  // The server presents a certificate from the CA generated just above, which SetUp knows nothing
  // about. The TLS failure comes before any HTTP request, hence the count of 0 at the end.
  LoopbackServer server(Scheme::Https, &foreign);
  server.reply("GET", "/x", 200, "x");
  for (const auto& c : kAllClients) {
    const auto r = c.get().send(get(server.url("/x")));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::Tls) << c.name << ": " << r.error().text;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, BodyStreamsInChunksAfterTheHead) {
  LoopbackServer server(Scheme::Https);
  server.on("GET", "/stream", [&server](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&server](size_t, httplib::DataSink& sink) {
      // All three pieces go out in one provider call, with pauses between them so that the client
      // can receive them separately. sink.done() then marks a regular end of the body.
      for (int i = 0; i < 3; ++i) {
        const std::string piece = "part" + std::to_string(i) + ";";
        sink.write(piece.data(), piece.size());
        server.pause(50ms);
      }
      sink.done();
      return true;
    });
  });
  server.reply("GET", "/fixed", 200, "0123456789");
  auto r = get_external_client().send(get(server.url("/stream")));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status(), 200);
  // Asked for in capitals on purpose: header lookup ignores case.
  EXPECT_EQ(r->header("CONTENT-TYPE"), "application/octet-stream");
  std::string all;
  int chunks = 0;
  for (;;) {
    auto chunk = r->read_chunk();
    ASSERT_TRUE(chunk) << chunk.error().text;
    // The result has two layers: a failed outer one is a transport error, an empty inner one is
    // the end of the body.
    if (!*chunk) break;
    ++chunks;
    all += **chunk;
  }
  EXPECT_EQ(all, "part0;part1;part2;");
  // Only a lower bound, since how the bytes are split into chunks depends on timing; the joined
  // text is what has to be exact.
  EXPECT_GE(chunks, 1);
  // Reading past the end keeps answering "end".
  auto again = r->read_chunk();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  auto fixed = get_external_client().send(get(server.url("/fixed")));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->content_length(), 10u);
}

TEST_F(HttpClientTest, WholeExchangeDeadlineCoversTheBody) {
  LoopbackServer server(Scheme::Https);
  serve_stalling_body(server, 30s);
  Request r = get(server.url("/stall"));
  // Far below the 30 s stall, so the head and "first" can arrive in time but the body cannot end
  // before the deadline.
  r.timeout = 300ms;
  auto response = shared_client_for_tests().send(r);
  // On a slow machine the deadline may already pass before the head.
  if (!response) {
    EXPECT_EQ(response.error().kind, ErrorKind::Timeout);
    return;
  }
  const auto body = response->read_all();
  // The five bytes already received must not be returned as a success.
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::Timeout);
}

TEST_F(HttpClientTest, ConnectionsAreReusedByAClient) {
  for (const Scheme scheme : {Scheme::Http, Scheme::Https}) {
    LoopbackServer server(scheme);
    server.set_keep_alive(true);
    server.reply("GET", "/x", 200, "x");
    const Client& shared = shared_client_for_tests();
    for (int i = 0; i < 2; ++i) {
      auto r = shared.send(get(server.url("/x")));
      ASSERT_TRUE(r) << r.error().text;
      // The body is read to its end because an HTTP/1.1 connection can't carry another request
      // until the previous response has been consumed.
      ASSERT_TRUE(r->read_all());
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // Equal client-side ports mean that both requests came over one TCP connection.
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  }
}

TEST_F(HttpClientTest, ManyThreadsShareOneClient) {
  LoopbackServer server(Scheme::Https);
  server.on("GET", "/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("n"), "text/plain");
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Gives each request its own number, since i stays below 5: thread 1 uses 10 to 14, thread
        // 2 starts at 20. An answer delivered to the wrong thread would therefore not match n.
        const std::string n = std::to_string(t * 10 + i);
        auto r = get_external_client().send(get(server.url("/echo?n=" + n)));
        if (r && r->read_all().value_or("") == n) ++good;
      }
    });
  }
  // Joining comes before the count is read and before the server, which the threads use by
  // reference, goes away. Full success is 8 threads times 5 requests, 40.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

TEST_F(HttpClientTest, ProxyOptionRoutesThroughTheProxy) {
  LoopbackServer proxy(Scheme::Http);
  // The proxy answers by itself and forwards nothing, so the reserved .invalid host below never
  // has to resolve.
  proxy.on_any([](const httplib::Request&, httplib::Response& res) { res.set_content("via proxy", "text/plain"); });
  LoopbackServer direct(Scheme::Http);
  direct.reply("GET", "/d", 200, "direct");

  auto proxied = ClientBuilder().proxy(proxy.base_url()).no_proxy("localhost").build();
  ASSERT_TRUE(proxied);
  auto r = proxied->send(get("http://origin.invalid/p?q=1"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->read_all().value_or(""), "via proxy");
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A proxy is sent the absolute URL as the request target, where an origin server would see just
  // /p?q=1.
  EXPECT_EQ(seen[0].target, "http://origin.invalid/p?q=1");

  // The direct server is addressed as localhost to match the no_proxy entry; the unchanged proxy
  // count below confirms the bypass.
  auto bypass = proxied->send(get(direct.url("/d", "localhost")));
  ASSERT_TRUE(bypass) << bypass.error().text;
  EXPECT_EQ(bypass->read_all().value_or(""), "direct");
  EXPECT_EQ(proxy.request_count(), 1u);

  // An unusable proxy fails in build(), not at the first send: text that is no URL, a scheme other
  // than http, and a URL without a host.
  for (const char* bad : {"not a url", "ftp://127.0.0.1:21", "http://"}) {
    EXPECT_FALSE(ClientBuilder().proxy(bad).build()) << bad;
  }
}

TEST_F(HttpClientTest, AbortEndsABodyReadPromptly) {
  LoopbackServer server(Scheme::Https);
  serve_stalling_body(server, 60s);
  std::atomic<bool> head{false};
  std::optional<Error> failure;
  auto task = rt::spawn([&] {
    Request request = get(server.url("/stall"));
    // With no deadline left, the abort is what has to end the read.
    request.timeout.reset();
    auto r = shared_client_for_tests().send(request);
    if (!r) {
      failure = r.error();
      return;
    }
    // Set once send() has returned, so the abort below meets the body phase and not the connection
    // or the head.
    head = true;
    auto body = r->read_all();
    if (!body) failure = body.error();
  });
  // Waits at most 400 times 25 ms, 10 s, for the head.
  for (int i = 0; i < 400 && !head; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(head.load());
  task.abort();
  // Well under the 60 s stall, so finishing in time can't be due to the server ending the body.
  // The task writes failure, which is read only after this wait succeeds.
  ASSERT_TRUE(task.wait_for_ms(15000));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, ErrorKind::Cancelled);
}

}  // namespace
}  // namespace taloma::http
