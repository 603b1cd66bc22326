/*
 * Checks the one-time lookup of the public address: parsing the answer, storing it in the shared
 * state and logging how it ended. The fixture runs a lookup service on loopback and calls the
 * capture directly, so the state can be inspected as soon as the call returns. A lookup ends with
 * a cached address, a logged failure or a discarded answer if a VPN start was requested, and in
 * these cases the state is marked settled. A poisoned state is the exception and stays as it was.
 */
#include "public_ip/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "core/log.hpp"
#include "state/bridge_state.hpp"
#include "support/loopback.hpp"

namespace taloma::public_ip {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCached = "[network] Cached pre-VPN public IP for this app session";
// The failure's name follows directly after the colon and space, so tests append it to get the
// full text to search for.
constexpr const char* kFailed = "[network] One-time public IP capture failed: ";
constexpr const char* kDiscarded = "[network] Discarded public IP because VPN startup was requested";

TEST(ParseIpAddress, StandardFormsOfBothFamiliesOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:198.51.100.7", "::ffff:198.51.100.7"},
      {"203.0.113.05", std::nullopt},
      {"203.0.113", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"203.0.113.5:80", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {std::string(64, '1'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ip_address(c.text), c.address) << c.text;
  }
}

state::Provisions capture_provisions() {
  state::Provisions provisions;
  // The version given here is the one that the tests expect in the User-Agent header as
  // "Taloma/1.1.0".
  provisions.provide(std::make_shared<CaptureSettings>(CaptureSettings{1500, "1.1.0"}));
  return provisions;
}

// The capture against a lookup service on loopback, with the shared state.
class Capture : public ::testing::Test {
 protected:
  void capture(const std::string& path) { capture_public_ip(*state, client, lookup.url(path)); }
  struct Seen {
    bool settled;
    std::optional<std::string> ip;
  };
  // Copies both fields under one lock, so they belong to the same moment, and releases the lock on
  // return. Calling this while holding the lock in the same thread would not work with an ordinary
  // mutex.
  Seen seen() {
    auto g = state->publicIp.lock();
    return {g.guard->settled.get(), g.guard->ip};
  }
  // Lets one test run several captures on the same state. It leaves vpnStartRequested alone, so it
  // does not undo a requested start.
  void reset() {
    auto g = state->publicIp.lock();
    g.guard->settled.set(false);
    g.guard->ip.reset();
  }

  std::shared_ptr<state::BridgeState> state =
      std::make_shared<state::BridgeState>(http::Client{}, nullptr, capture_provisions());
  http::Client client = *http::build_shared_client();
  test::LoopbackServer lookup{test::Scheme::Http};
};

TEST_F(Capture, AnswersAndTheirOutcomes) {
  lookup.reply("GET", "/v4", 200, "203.0.113.5\n");
  // The bytes c2 a0 are a no-break space in UTF-8. It is trimmed like ordinary white space, and
  // the address is then put in lower case.
  lookup.reply("GET", "/v6", 200, "\xc2\xa0 2001:DB8::1\r\n");
  // The limit applies to the body before trimming: 26 + 11 + 27 is 64 bytes and passes, while the
  // next reply has one more space, 65 bytes, and is refused although its trimmed text is the same.
  lookup.reply("GET", "/64", 200, std::string(26, ' ') + "203.0.113.5" + std::string(27, '\n'));
  lookup.reply("GET", "/65", 200, std::string(27, ' ') + "203.0.113.5" + std::string(27, '\n'));
  lookup.reply("GET", "/empty", 200, "");
  lookup.reply("GET", "/html", 200, "<html><body>203.0.113.5</body></html>", "text/html");
  // A lone a0 byte is a no-break space in Latin-1 but not valid UTF-8, so the answer is refused
  // and not trimmed.
  lookup.reply("GET", "/latin1", 200, "203.0.113.5\xa0");
  // The body holds a good address, which shows that the status is judged before the content.
  lookup.reply("GET", "/busy", 429, "203.0.113.5");
  // A declared length over the limit is refused before the body, which would never come.
  lookup.on("GET", "/declared", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "text/plain", [this](std::size_t, std::size_t, httplib::DataSink&) {
      lookup.pause(5s);
      return false;
    });
  });
  // An endless body without a length: only the first 65 bytes are read.
  lookup.on("GET", "/endless", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
      // Chunks of 32 bytes pass the limit with the third one, at 96 bytes. The spaces would all be
      // trimmed, so the size is what must end this read.
      sink.write("                                ", 32);
      return lookup.pause(10ms);
    });
  });
  lookup.on("GET", "/slow", [this](const httplib::Request&, httplib::Response& res) {
    lookup.pause(5s);
    res.set_content("203.0.113.5", "text/plain");
  });

  struct Case {
    std::string path;
    std::optional<std::string> ip;
    std::string failure;
  };
  const Case cases[] = {
      {"/v4", "203.0.113.5", ""},
      {"/v6", "2001:db8::1", ""},
      {"/64", "203.0.113.5", ""},
      {"/65", std::nullopt, "InvalidResponse"},
      {"/empty", std::nullopt, "InvalidResponse"},
      {"/html", std::nullopt, "InvalidResponse"},
      {"/latin1", std::nullopt, "InvalidResponse"},
      {"/busy", std::nullopt, "HttpStatus(429)"},
      {"/declared", std::nullopt, "InvalidResponse"},
      {"/endless", std::nullopt, "InvalidResponse"},
      {"/slow", std::nullopt, "RequestFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    reset();
    lookup.clear_requests();
    // A new sink for each case keeps the counts below to the messages of this one capture.
    log::CaptureSink logs;
    capture(c.path);
    const auto after = seen();
    EXPECT_TRUE(after.settled);
    EXPECT_EQ(after.ip, c.ip);
    if (c.ip) {
      EXPECT_EQ(logs.count_containing(kCached), 1u);
      EXPECT_EQ(logs.count_containing(kFailed), 0u);
    } else {
      EXPECT_EQ(logs.count_containing(kFailed + c.failure), 1u);
      EXPECT_EQ(logs.count_containing(kCached), 0u);
    }
    const auto requests = lookup.requests();
    // Exactly one request means that a failed lookup is not tried again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("User-Agent"), "Taloma/1.1.0");
  }
}

TEST_F(Capture, LookupsThatNeverGetAnAnswerFailAsRequests) {
  test::SilentPeer silent;
  // The three addresses fail at different stages: the text is no URL, nothing listens on the port,
  // or the peer sends no answer. All are reported under the same name, without an HTTP status.
  const std::string unusable[] = {"not a url", "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/",
                                  silent.url()};
  for (const auto& url : unusable) {
    SCOPED_TRACE(url);
    reset();
    log::CaptureSink logs;
    capture_public_ip(*state, client, url);
    EXPECT_TRUE(seen().settled);
    EXPECT_FALSE(seen().ip);
    EXPECT_EQ(logs.count_containing(std::string(kFailed) + "RequestFailed"), 1u);
  }
}

TEST_F(Capture, AVpnStartDuringTheLookupDiscardsTheAnswer) {
  std::atomic<bool> release{false};
  lookup.on("GET", "/held", [&](const httplib::Request&, httplib::Response& res) {
    // Holds the answer back until the test releases it. The loop also ends when pause returns
    // false, so the handler does not depend on the release alone.
    while (!release.load() && lookup.pause(5ms)) {
    }
    res.set_content("203.0.113.5\n", "text/plain");
  });
  log::CaptureSink logs;
  // The capture blocks until its answer arrives, so it needs a task of its own while the test
  // changes the state.
  rt::TaskHandle task = rt::spawn([this] { capture("/held"); }, "capture");
  // Waiting for the request to arrive makes sure the lookup has begun before the start is marked;
  // otherwise this would test a start that came before it.
  ASSERT_TRUE(lookup.wait_for_requests(1, 10s));
  // The VPN start marks itself while the lookup is out; the lock is free meanwhile.
  state->publicIp.lock().guard->vpnStartRequested = true;
  // Marking the start does not settle the capture by itself. That happens when the lookup comes
  // back.
  EXPECT_FALSE(seen().settled);
  release = true;
  ASSERT_TRUE(task.wait_for_ms(10000));
  EXPECT_TRUE(seen().settled);
  // The answer was a valid address, so an empty field here shows that it was dropped and not that
  // it failed to parse.
  EXPECT_FALSE(seen().ip);
  EXPECT_EQ(logs.count_containing(kDiscarded), 1u);
  EXPECT_EQ(logs.count_containing(kCached), 0u);
}

TEST_F(Capture, AFailedLookupAfterAVpnStartIsDiscardedToo) {
  lookup.reply("GET", "/busy", 429, "");
  state->publicIp.lock().guard->vpnStartRequested = true;
  log::CaptureSink logs;
  capture("/busy");
  EXPECT_TRUE(seen().settled);
  EXPECT_EQ(logs.count_containing(kDiscarded), 1u);
  // The requested start takes precedence over the failure, so the 429 is not logged as one.
  EXPECT_EQ(logs.count_containing(kFailed), 0u);
}

TEST_F(Capture, APoisonedStateChangesNothing) {
  lookup.reply("GET", "/v4", 200, "203.0.113.5");
  // The exception leaves the block while the guard is held, and the guard's destruction during
  // unwinding is what poisons the lock.
  try {
    auto g = state->publicIp.lock();
    throw std::runtime_error("panic while holding the lock");
  } catch (const std::runtime_error&) {
  }
  log::CaptureSink logs;
  capture("/v4");
  // The lookup itself still goes out; the poisoned lock matters when the result is to be stored.
  EXPECT_EQ(lookup.request_count(), 1u);
  // An automatic start then waits its full time: nobody says the capture is over.
  EXPECT_FALSE(seen().settled);
  EXPECT_FALSE(seen().ip);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace taloma::public_ip
