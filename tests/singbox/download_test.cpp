/*
 * Drives the engine download against a local fake HTTPS host, from a single verified fetch up to
 * the start-up refresh. download_verified_file hands back checked bytes;
 * download_and_install_binary adds the temporary file, the swap into place and the status events;
 * ensure_singbox_binary first looks for an executable and then for a configuration entry;
 * prefetch_singbox_binary logs failures instead of returning them. The status events recorded by
 * the fixture pile up over a whole test, so a test that installs twice sees both cycles. Tests
 * that compare the exact event list through a successful download freeze the clock, because
 * elapsed time adds progress events.
 */
#include "singbox/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/log.hpp"
#include "rt/clock.hpp"
#include "singbox/download_fixture.hpp"

namespace taloma::singbox {
namespace {

using namespace std::chrono_literals;
using testing::StatusEvent;
using testing::sha256_of;
using testing::read_file;
using testing::write_file;
using Fake = test::FakeDownloadServer;
using nlohmann::json;
namespace fs = std::filesystem;

// Compares an error whole, except that a "reason" detail only has to be a non-empty text.
void expect_error(const core::AppError& got, std::string_view code, std::string_view message, json details,
                  bool has_reason = false) {
  // EXPECT lets the code, the message and the details all be reported from one failing case.
  EXPECT_EQ(got.code, code);
  EXPECT_EQ(got.message, message);
  // The dereference below needs details to be present. ASSERT leaves only this helper, so the
  // calling test carries on with its next case.
  ASSERT_TRUE(got.details.has_value());
  json actual = *got.details;
  if (has_reason) {
    ASSERT_TRUE(actual.contains("reason")) << actual.dump();
    EXPECT_TRUE(actual["reason"].is_string() && !actual["reason"].get<std::string>().empty());
    // Taking "reason" out of the copy lets the rest be compared as a whole. Without has_reason the
    // key stays in, so an unexpected "reason" fails the comparison.
    actual.erase("reason");
  }
  EXPECT_EQ(actual, details);
}

class EngineDownload : public testing::DownloadTest {
 protected:
  // The expected size is the real engine's even when the host serves something else. The
  // empty-body case therefore passes with a digest of "" and a size that does not fit, which shows
  // that the digest decides and not the size.
  DownloadRequest request_for(std::string url, std::string sha256, std::chrono::milliseconds timeout = 20s) {
    DownloadRequest r;
    r.timeout = timeout;
    r.client = &http::get_external_client();
    r.url = std::move(url);
    r.expected_sha256 = std::move(sha256);
    r.expected_size = engine_bytes.size();
    return r;
  }
};

// The key and the check answer separately: this build has the key "linux-x64", which names the
// folder and the configuration entry, while the check still reports linux/x86_64 as unsupported.
// The expected values are fixed, so the test holds only on a Linux x64 build.
TEST_F(EngineDownload, PlatformKeyAndCheckFollowTheBuild) {
  EXPECT_EQ(singbox_platform_key(), "linux-x64");
  EXPECT_EQ(check_singbox_platform(),
            core::make_app_error("SINGBOX_BINARY_PLATFORM_UNSUPPORTED", "Unsupported platform/arch for sing-box binary",
                                 json{{"platform", "linux"}, {"arch", "x86_64"}}));
  EXPECT_EQ(binary_path(), home.data_dir() / "sing-box" / "binaries" / "linux-x64" / "sing-box");
}

TEST_F(EngineDownload, VerifiedDownloadOutcomes) {
  const std::string good = sha256_of(engine_bytes);
  std::string upper = good;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  test::FakeDownloadServer other_host;  // a second host: "localhost" instead of 127.0.0.1
  other_host.serve("/moved", Fake::bytes_answer(engine_bytes));

  server.serve("/ok", Fake::bytes_answer(engine_bytes));
  server.serve("/503", Fake::status_answer(503));
  server.serve("/wrong", Fake::bytes_answer(Fake::corrupted(engine_bytes)));
  server.serve("/empty", Fake::bytes_answer(""));
  server.serve("/slow-head", Fake::slow_head_answer(engine_bytes, 3s));
  server.serve("/slow-body", Fake::chunked_answer(engine_bytes, pieces(12), 400ms));
  server.serve("/elsewhere", Fake::redirect_answer(other_host.url("/moved", "localhost")));
  server.serve("/to-plain", Fake::redirect_answer("http://127.0.0.1:" + std::to_string(test::unused_port()) + "/x"));
  // A port without a listener makes the connection itself fail, so this case ends in a download
  // error without any request being recorded.
  const std::string refused = "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/sing-box";
  // Uses the port the fake host really listens on, so the refusal must come from the scheme and
  // not from a dead address.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.server().port()) + "/ok";

  struct Case {
    const char* name;
    std::string url;
    std::string sha256;
    std::chrono::milliseconds timeout;
    std::optional<core::AppError> error;  // none: the body comes back whole
    bool has_reason = false;
    // False where no request may be recorded: a refused URL or a port without a listener. A
    // redirect still counts as one here, because its second hop goes to a different address.
    bool reaches_server = true;
  };
  const auto err = [](std::string_view code, std::string_view message, json details) {
    return core::make_app_error(code, message, std::move(details));
  };
  const std::string failed = "Failed to download sing-box binary";
  // The two time limits end in different codes. A head delayed by 3 s against 600 ms gives the
  // TIMEOUT code, while a body of about 12 pieces 400 ms apart, over 4 s in all, against 1500 ms
  // gives the general FAILED code. A digest with its first digit cut off is treated as a plain
  // mismatch and reported as configured, not as an error of its own.
  const Case cases[] = {
      {"plain http is refused before any request", plain, good, 20s,
       err("SINGBOX_BINARY_DOWNLOAD_URL_INVALID", "sing-box download URL must use HTTPS",
           {{"url", plain}, {"protocol", "http"}}),
       false, false},
      {"text that is no URL", "no url at all", good, 20s,
       err("SINGBOX_BINARY_DOWNLOAD_URL_INVALID", "Invalid sing-box download URL", {{"url", "no url at all"}}), false,
       false},
      {"surrounding blanks are trimmed", "  " + server.url("/ok") + "\t ", good, 20s, std::nullopt},
      {"upper-case digest", server.url("/ok"), upper, 20s, std::nullopt},
      {"503", server.url("/503"), good, 20s,
       err("SINGBOX_BINARY_DOWNLOAD_HTTP_ERROR", failed + " (HTTP 503)", {{"url", server.url("/503")}, {"statusCode", 503}})},
      {"wrong body", server.url("/wrong"), good, 20s,
       err("SINGBOX_BINARY_CHECKSUM_MISMATCH", "Downloaded file checksum does not match the configured sha256",
           {{"url", server.url("/wrong")},
            {"expectedSha256", good},
            {"actualSha256", sha256_of(Fake::corrupted(engine_bytes))}})},
      {"digest of another length", server.url("/ok"), good.substr(1), 20s,
       err("SINGBOX_BINARY_CHECKSUM_MISMATCH", "Downloaded file checksum does not match the configured sha256",
           {{"url", server.url("/ok")}, {"expectedSha256", good.substr(1)}, {"actualSha256", good}})},
      {"empty body with its digest", server.url("/empty"), sha256_of(""), 20s, std::nullopt},
      {"limit passes before the head", server.url("/slow-head"), good, 600ms,
       err("SINGBOX_BINARY_DOWNLOAD_TIMEOUT", failed, {{"url", server.url("/slow-head")}}), true},
      {"limit passes while the body arrives", server.url("/slow-body"), good, 1500ms,
       err("SINGBOX_BINARY_DOWNLOAD_FAILED", failed, {{"url", server.url("/slow-body")}}), true},
      {"nobody listens", refused, good, 20s, err("SINGBOX_BINARY_DOWNLOAD_FAILED", failed, {{"url", refused}}), true,
       false},
      {"redirect to another host", server.url("/elsewhere"), good, 20s, std::nullopt},
      {"redirect to plain http", server.url("/to-plain"), good, 20s,
       err("SINGBOX_BINARY_DOWNLOAD_FAILED", failed, {{"url", server.url("/to-plain")}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves the whole table, so its record is emptied to let the count below speak for
    // this case alone.
    server.clear_requests();
    auto got = download_verified_file(request_for(c.url, c.sha256, c.timeout));
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().code;
      EXPECT_EQ(*got, c.url.ends_with("/empty") ? "" : engine_bytes);
    } else {
      ASSERT_FALSE(got);
      // Dereferencing the details is fine because each error in the table is built with some.
      expect_error(got.error(), c.error->code, c.error->message, *c.error->details, c.has_reason);
    }
    // Exactly one request also rules out a silent retry after a 503, a wrong digest or a time-out.
    EXPECT_EQ(server.requests().size(), c.reaches_server ? 1u : 0u);
    for (const auto& r : server.requests()) EXPECT_EQ(r.header("User-Agent"), "TalomaDesktop/1.0");
  }
  // The redirect's second hop carries the same header.
  ASSERT_EQ(other_host.requests().size(), 1u);
  EXPECT_EQ(other_host.requests()[0].header("User-Agent"), "TalomaDesktop/1.0");
  // rfind with position 0 tests for a prefix, so a port after the host name does not matter.
  EXPECT_EQ(other_host.requests()[0].header("Host").rfind("localhost", 0), 0u);
}

// The clock never moves, so besides the first and the last event only the 100 ms rule could add
// one: it does not, however many pieces arrive.
TEST_F(EngineDownload, OneDownloadEmitsItsCycle) {
  rt::ScopedClock frozen(std::make_shared<rt::VirtualClock>());
  // Six pieces give several chances for an extra progress event, which the frozen clock must
  // suppress.
  install_engine_config(serve_engine({Fake::chunked_answer(engine_bytes, pieces(6), 10ms)}));
  auto path = ensure_singbox_binary(*state, http::get_external_client());
  ASSERT_TRUE(path) << path.error().code;
  EXPECT_EQ(*path, binary_path());
  const std::uint64_t size = engine_bytes.size();
  // The first event comes before anything is known, the second adds the configured total once a
  // good head has arrived, the third gives the full count whatever the 100 ms rule says, and the
  // last resets everything to zero.
  EXPECT_EQ(status_events(), (std::vector<StatusEvent>{{true, 0, 0}, {true, 0, size}, {true, size, size}, {false, 0, 0}}));
  EXPECT_EQ(current_status(), (StatusEvent{false, 0, 0}));
  // Running the file proves more than equal bytes would: the mode, the location and the content
  // have to work together.
  EXPECT_EQ(run_version(*path).rfind("sing-box version ", 0), 0u);
  EXPECT_EQ(mode_of(*path), fs::perms(0755));
  EXPECT_FALSE(fs::exists(temp_binary_path()));
}

TEST_F(EngineDownload, ProgressFollowsTheMonotonicClock) {
  auto clock = std::make_shared<rt::VirtualClock>();
  rt::ScopedClock scoped(clock);
  auto slow = Fake::chunked_answer(engine_bytes, pieces(12), 20ms);
  // Each piece moves the virtual clock by 150 ms, past the 100 ms rule, so progress events become
  // due without depending on real time. The lambda holds its own shared pointer to the clock.
  slow.before_chunk = [clock](std::size_t) { clock->advance(150); };
  install_engine_config(serve_engine({slow}));
  ASSERT_TRUE(ensure_singbox_binary(*state, http::get_external_client()));

  auto events = status_events();
  // Four events are fixed, so a fifth proves that progress was reported in between. The exact
  // number is left open, and the minimum also keeps the index arithmetic below in range.
  ASSERT_GE(events.size(), 5u);
  const std::uint64_t size = engine_bytes.size();
  EXPECT_EQ(events.front(), (StatusEvent{true, 0, 0}));
  EXPECT_EQ(events[1], (StatusEvent{true, 0, size}));
  EXPECT_EQ(events[events.size() - 2], (StatusEvent{true, size, size}));
  EXPECT_EQ(events.back(), (StatusEvent{false, 0, 0}));
  // In between: counts that grow, never more events than pieces.
  EXPECT_LE(events.size() - 4, (size + 7) / 8);
  // Starts at the third event and stops before the last two. With 5 events only index 2 is
  // checked, against the zero count of events[1], so it must already show some bytes.
  for (std::size_t i = 2; i + 2 < events.size(); ++i) {
    EXPECT_GT(events[i].downloaded, events[i - 1].downloaded);
    EXPECT_EQ(events[i].total, size);
  }
}

// The configured size is only what the status shows as the total. A size of 0 or 3 for a much
// larger body neither stops the download nor cuts it short.
TEST_F(EngineDownload, SizeZeroAndLargerBodiesInstall) {
  rt::ScopedClock frozen(std::make_shared<rt::VirtualClock>());
  for (const std::uint64_t announced : {std::uint64_t{0}, std::uint64_t{3}}) {
    SCOPED_TRACE(announced);
    // The engine installed by the first pass has to go, or ensure_singbox_binary would return it
    // and the second pass would download nothing. On the first pass there is no file, which remove
    // accepts.
    fs::remove(binary_path());
    auto entry = serve_engine();
    entry.sizeBytes = announced;
    install_engine_config(entry);
    // Events of earlier passes stay recorded, so this count marks where the current pass begins.
    const auto before = status_events().size();
    ASSERT_TRUE(ensure_singbox_binary(*state, http::get_external_client()));
    auto events = status_events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    const std::uint64_t size = engine_bytes.size();
    // The total is passed on unchanged even when the count exceeds it: with 3 announced, the third
    // event reads {true, size, 3}.
    EXPECT_EQ(events, (std::vector<StatusEvent>{{true, 0, 0}, {true, 0, announced}, {true, size, announced}, {false, 0, 0}}));
    EXPECT_EQ(read_file(binary_path()), engine_bytes);
  }
}

// A 503 never gets as far as the event that carries the total. The closing event must come all the
// same, or the status would stay on after a failure.
TEST_F(EngineDownload, FailureBeforeTheHeadShowsOnlyTheFirstAndLastEvents) {
  install_engine_config(serve_engine({Fake::status_answer(503)}));
  auto got = ensure_singbox_binary(*state, http::get_external_client());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "SINGBOX_BINARY_DOWNLOAD_HTTP_ERROR");
  EXPECT_EQ(status_events(), (std::vector<StatusEvent>{{true, 0, 0}, {false, 0, 0}}));
  EXPECT_FALSE(fs::exists(binary_path()));
  EXPECT_FALSE(fs::exists(temp_binary_path()));
}

// An executable file is enough for ensure_singbox_binary: neither its digest nor the configuration
// is consulted. No configuration is installed here, so looking one up would fail with
// RUNTIME_CONFIG_NOT_READY.
TEST_F(EngineDownload, InstalledExecutableIsReturnedWithoutTheConfiguration) {
  write_file(binary_path(), "#!/bin/sh\nexit 0\n", fs::perms(0700));  // its digest matches nothing
  auto got = ensure_singbox_binary(*state, http::get_external_client());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, binary_path());
  EXPECT_TRUE(status_events().empty());
  EXPECT_TRUE(server.requests().empty());
}

// Both lookups fail before the status is switched on, so not even an on-and-off pair of events
// appears. The second half configures an engine for another platform only, which must not be taken
// as a substitute.
TEST_F(EngineDownload, MissingConfigurationOrEntry) {
  auto not_ready = ensure_singbox_binary(*state, http::get_external_client());
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error(),
            core::make_app_error("RUNTIME_CONFIG_NOT_READY", "Remote app configuration has not been fetched yet"));

  install_config({{"darwin-x64", engine_entry()}}, serve_templates());
  auto missing = ensure_singbox_binary(*state, http::get_external_client());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), core::make_app_error("SINGBOX_BINARY_CONFIG_MISSING",
                                                  "sing-box binary is not configured for this platform",
                                                  json{{"target", "linux-x64"}}));
  EXPECT_TRUE(status_events().empty());
  EXPECT_TRUE(server.requests().empty());
}

// Presence alone does not count as installed: with mode 0644 the file is treated as missing and
// replaced, and the new one gets mode 0755.
TEST_F(EngineDownload, NonExecutableFileIsReplaced) {
  write_file(binary_path(), "stale bytes", fs::perms(0644));
  install_engine_config(serve_engine());
  auto got = ensure_singbox_binary(*state, http::get_external_client());
  ASSERT_TRUE(got) << got.error().code;
  EXPECT_EQ(read_file(binary_path()), engine_bytes);
  EXPECT_EQ(mode_of(binary_path()), fs::perms(0755));
  EXPECT_EQ(run_version(binary_path()).rfind("sing-box version ", 0), 0u);
}

// Every failure leaves the engine that was there, and nothing beside it.
TEST_F(EngineDownload, FailedInstallsKeepThePreviousExecutable) {
  const std::string previous = "#!/bin/sh\necho previous\n";
  server.serve("/wrong", Fake::bytes_answer(Fake::corrupted(engine_bytes)));
  server.serve("/503", Fake::status_answer(503));
  // About 12 pieces 2 s apart cannot finish within the 1500 ms limit passed below, so this case
  // breaks off in the middle of the body.
  server.serve("/stall", Fake::chunked_answer(engine_bytes, pieces(12), 2s));
  server.serve("/404", Fake::status_answer(404));
  const std::string good = sha256_of(engine_bytes);
  struct Case {
    const char* name;
    std::string url;
    std::string sha256;
    const char* code;
  };
  const Case cases[] = {
      {"wrong body", server.url("/wrong"), good, "SINGBOX_BINARY_CHECKSUM_MISMATCH"},
      {"404", server.url("/404"), good, "SINGBOX_BINARY_DOWNLOAD_HTTP_ERROR"},
      {"503", server.url("/503"), good, "SINGBOX_BINARY_DOWNLOAD_HTTP_ERROR"},
      {"stalled body", server.url("/stall"), good, "SINGBOX_BINARY_DOWNLOAD_FAILED"},
      {"http", "http://127.0.0.1/sing-box", good, "SINGBOX_BINARY_DOWNLOAD_URL_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written anew for each case, so no case can profit from what the one before
    // left or removed.
    write_file(binary_path(), previous, fs::perms(0755));
    // The leftover must go in every case, even for the "http" URL that is refused before any
    // request.
    write_file(temp_binary_path(), "leftover of an interrupted run");
    auto got = download_and_install_binary(*state, http::get_external_client(), {c.url, c.sha256, engine_bytes.size()},
                                           binary_path(), 1500ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(read_file(binary_path()), previous);
    // The mode is checked as well as the bytes, since an engine that lost its execute bits would
    // no longer count as installed.
    EXPECT_EQ(mode_of(binary_path()), fs::perms(0755));
    EXPECT_FALSE(fs::exists(temp_binary_path()));
    EXPECT_EQ(current_status(), (StatusEvent{false, 0, 0}));
  }
}

TEST_F(EngineDownload, InstallFailuresNameTheirStep) {
  // A folder where the executable belongs cannot be replaced by the download.
  fs::create_directories(binary_path() / "occupied");
  // The bytes arrive and match, but a file cannot be renamed over a folder. The error therefore
  // names the executable's path, the temporary file is removed and the folder's content stays.
  auto blocked = download_and_install_binary(*state, http::get_external_client(), serve_engine(), binary_path());
  ASSERT_FALSE(blocked);
  expect_error(blocked.error(), "SINGBOX_BINARY_DOWNLOAD_FAILED", "Failed to install downloaded sing-box binary",
               {{"path", binary_path().string()}}, true);
  EXPECT_FALSE(fs::exists(temp_binary_path()));
  EXPECT_TRUE(fs::exists(binary_path() / "occupied"));

  // A file where the platform folder belongs.
  fs::remove_all(binary_path().parent_path());
  // With a plain file in the folder's place, the directory cannot be created. The code is the same
  // as above, but the message differs and "path" names the folder instead of the executable.
  write_file(binary_path().parent_path(), "not a folder");
  auto no_dir = download_and_install_binary(*state, http::get_external_client(), engine_entry(), binary_path());
  ASSERT_FALSE(no_dir);
  expect_error(no_dir.error(), "SINGBOX_BINARY_DOWNLOAD_FAILED", "Failed to prepare sing-box binary directory",
               {{"path", binary_path().parent_path().string()}}, true);
}

// The old engine is replaced in one step: a reader never finds the path empty.
TEST_F(EngineDownload, ReplacementNeverLeavesThePathEmpty) {
  // The path has to be filled before the reader starts, or its first looks would count as misses.
  write_file(binary_path(), "#!/bin/sh\necho previous\n", fs::perms(0755));
  const auto entry = serve_engine({Fake::chunked_answer(engine_bytes, pieces(2), 5ms)});
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  // Polls without a pause to catch even a short gap. Deleting the old file before renaming the new
  // one would leave a moment in which stat fails.
  std::thread reader([&] {
    while (!done) {
      struct stat st {};
      if (::stat(binary_path().c_str(), &st) != 0) ++missing;
    }
  });
  // Several replacements in a row give the reader more moments at which a gap could show.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(download_and_install_binary(*state, http::get_external_client(), entry, binary_path()));
  }
  // The flag ends the reader's loop, and the join must come before the count is read so that its
  // last look is included.
  done = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(read_file(binary_path()), engine_bytes);
}

TEST_F(EngineDownload, ConcurrentInstallsShareOneDownload) {
  rt::ScopedClock frozen(std::make_shared<rt::VirtualClock>());
  install_engine_config(serve_engine({Fake::chunked_answer(engine_bytes, pieces(6), 20ms)}));
  auto first =
      std::async(std::launch::async, [&] { return ensure_singbox_binary(*state, http::get_external_client()); });
  // Waiting for the request makes sure the first call owns the download before the second starts.
  // Six pieces 20 ms apart keep it in flight long enough to be joined.
  ASSERT_TRUE(shell::testing::eventually([&] { return server.requests().size() == 1; }));
  auto second =
      std::async(std::launch::async, [&] { return ensure_singbox_binary(*state, http::get_external_client()); });
  ASSERT_TRUE(first.get());
  auto joined = second.get();
  ASSERT_TRUE(joined) << joined.error().code;
  EXPECT_EQ(*joined, binary_path());
  // Two successful calls with one request mean that the second took over the first one's result.
  EXPECT_EQ(server.requests().size(), 1u);
  const std::uint64_t size = engine_bytes.size();
  // The second start saw the status on already: no second "true".
  EXPECT_EQ(status_events(), (std::vector<StatusEvent>{{true, 0, 0}, {true, 0, size}, {true, size, size}, {false, 0, 0}}));
  EXPECT_EQ(read_file(binary_path()), engine_bytes);
  EXPECT_EQ(run_version(binary_path()).rfind("sing-box version ", 0), 0u);
  EXPECT_FALSE(fs::exists(temp_binary_path()));
}

TEST_F(EngineDownload, AnInstallThatWaitedDownloadsWhenTheFirstFailed) {
  rt::ScopedClock frozen(std::make_shared<rt::VirtualClock>());
  // The answers are used in order: the first request gets a corrupted body, the second a good one.
  const auto entry = serve_engine({Fake::chunked_answer(Fake::corrupted(engine_bytes), pieces(6), 20ms),
                                   Fake::chunked_answer(engine_bytes, pieces(6), 5ms)});
  auto install = [&] { return download_and_install_binary(*state, http::get_external_client(), entry, binary_path()); };
  auto first = std::async(std::launch::async, install);
  // Fixes who comes first. Without it either call could receive the corrupted body, and the
  // assertions on a and b could be swapped.
  ASSERT_TRUE(shell::testing::eventually([&] { return server.requests().size() == 1; }));
  auto second = std::async(std::launch::async, install);
  auto a = first.get();
  auto b = second.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code, "SINGBOX_BINARY_CHECKSUM_MISMATCH");
  ASSERT_TRUE(b) << b.error().code;
  // Two requests show that the waiting install did not inherit the mismatch but downloaded for
  // itself.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(read_file(binary_path()), engine_bytes);
  EXPECT_FALSE(fs::exists(temp_binary_path()));
  // Two whole cycles: the second install's progress never lands in a status switched off.
  const std::uint64_t size = engine_bytes.size();
  const std::vector<StatusEvent> cycle{{true, 0, 0}, {true, 0, size}, {true, size, size}, {false, 0, 0}};
  std::vector<StatusEvent> both = cycle;
  // The order matters as much as the number: the first cycle's closing event has to come before
  // the second cycle's opening one.
  both.insert(both.end(), cycle.begin(), cycle.end());
  EXPECT_EQ(status_events(), both);
  EXPECT_EQ(current_status(), (StatusEvent{false, 0, 0}));
}

// A first-launch connect while the start-up refresh is stuck on a stalled host: the connects
// join the one download in flight and share its time-out instead of starting over from 0 bytes.
TEST_F(EngineDownload, ConnectsDuringAStalledDownloadJoinItAndShareItsTimeOut) {
  // The configuration must be in place first, since both ensure_singbox_binary and the prefetch
  // read their entry from it.
  install_engine_config(serve_engine());
  // Held heads keep the leader's request open until its own limit ends it, so the outcome is a
  // time-out and not a race against the host.
  server.hold_heads();
  log::CaptureSink logs;
  // The one in flight first, with a limit this test can wait out.
  auto leader = std::async(std::launch::async,
                           [&] { return ensure_singbox_binary(*state, http::get_external_client(), 1500ms); });
  // The prefetch and the connects start only once the leader's request is out, which leaves them
  // most of its 1500 ms to join.
  ASSERT_TRUE(shell::testing::eventually([&] { return server.requests().size() == 1; }));
  auto prefetch = std::async(std::launch::async, [&] { prefetch_singbox_binary(*state); });
  std::vector<std::future<core::Result<fs::path>>> connects;
  for (int i = 0; i < 2; ++i) {
    connects.push_back(
        std::async(std::launch::async, [&] { return ensure_singbox_binary(*state, http::get_external_client()); }));
  }
  auto first = leader.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "SINGBOX_BINARY_DOWNLOAD_TIMEOUT");
  // The connects pass no limit of their own, yet they return the leader's time-out error.
  for (auto& connect : connects) {
    auto joined = connect.get();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().code, "SINGBOX_BINARY_DOWNLOAD_TIMEOUT");
  }
  prefetch.get();
  // Released only after every call has returned, so a late head cannot turn the time-out into a
  // success.
  server.release_heads();
  EXPECT_EQ(server.requests().size(), 1u);
  // Four callers produce one on-and-off cycle, since only the download in flight touches the
  // status.
  EXPECT_EQ(status_events(), (std::vector<StatusEvent>{{true, 0, 0}, {false, 0, 0}}));
  EXPECT_EQ(logs.count_containing("SINGBOX_BINARY_DOWNLOAD_TIMEOUT"), 1u) << "the start-up refresh's one warning";
  EXPECT_FALSE(fs::exists(binary_path()));
  EXPECT_FALSE(fs::exists(temp_binary_path()));
}

TEST_F(EngineDownload, PoisonedStatusRefusesTheDownload) {
  const auto entry = serve_engine();
  // Throwing while the guard is held poisons the lock as the guard is destroyed during unwinding.
  // EXPECT_THROW swallows the exception, and the poison stays for the call below.
  EXPECT_THROW(
      {
        auto g = state->singboxDownload.lock();
        throw std::runtime_error("panic");
      },
      std::runtime_error);
  auto got = download_and_install_binary(*state, http::get_external_client(), entry, binary_path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), core::make_app_error("WEVRA_BRIDGE_STATE_LOCK_FAILED", "Failed to access Wevra bridge state",
                                              json{{"state", "singboxDownload"}}));
  // The status lock is needed before the first request, so a poisoned one stops the install
  // without any traffic.
  EXPECT_TRUE(server.requests().empty());
}

// ---- the start-up refresh ----

TEST_F(EngineDownload, PrefetchDownloadsOnlyWhatDiffers) {
  log::CaptureSink logs;
  install_engine_config(serve_engine());
  // The same bytes as the configured digest describes: the prefetch must see the match and stay
  // silent.
  write_file(binary_path(), engine_bytes, fs::perms(0755));
  prefetch_singbox_binary(*state);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(status_events().empty());

  // This file is executable, so ensure_singbox_binary would accept it. The prefetch compares the
  // digest and replaces it.
  write_file(binary_path(), "#!/bin/sh\necho outdated\n", fs::perms(0755));
  prefetch_singbox_binary(*state);
  EXPECT_EQ(server.requests().size(), 1u);
  auto events = status_events();
  // The clock is real here, so extra progress events may appear. Only the first and last are
  // fixed.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), (StatusEvent{true, 0, 0}));
  EXPECT_EQ(events.back(), (StatusEvent{false, 0, 0}));
  EXPECT_EQ(read_file(binary_path()), engine_bytes);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(EngineDownload, PrefetchLogsFailuresButNotAMissingEntry) {
  log::CaptureSink logs;
  // Without any configuration the refresh cannot decide anything, and that is worth a warning,
  // unlike a configuration that merely lacks this platform.
  prefetch_singbox_binary(*state);
  EXPECT_EQ(logs.count_containing(
                "[app] Failed to refresh sing-box binary on startup: AppError { code: \"RUNTIME_CONFIG_NOT_READY\""),
            1u);

  // The warning above would otherwise break the check for an empty log.
  logs.clear();
  install_config({{"darwin-x64", engine_entry()}}, serve_templates());
  prefetch_singbox_binary(*state);
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(server.requests().empty());

  server.serve("/sing-box", Fake::status_answer(404));
  // Takes engine_entry and not serve_engine, which would put the good bytes back in place of the
  // 404.
  install_engine_config(engine_entry());
  prefetch_singbox_binary(*state);
  const auto records = logs.records();
  // Exactly one record, because the elements read below must exist and a failure is to be logged
  // once.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "taloma_wevra_lib::runtime_config");
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_NE(records[0].text.find("SINGBOX_BINARY_DOWNLOAD_HTTP_ERROR"), std::string::npos) << records[0].text;
}

}  // namespace
}  // namespace taloma::singbox
