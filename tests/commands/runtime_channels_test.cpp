/*
 * Exercises the download status, Discord presence and app channels through ipc_invoke, the same
 * entry the page's requests take. Each group has a fixture that builds the state behind its
 * channels: a download server, a presence worker looking into an empty folder, or a whole windowed
 * application with event listeners. Tests set that state directly, call a channel, and compare the
 * reply together with its side effects, such as worker starts, emitted events or a launched
 * opener. Poisoned locks, made by throwing while one is held, check which channels report an error
 * and which carry on.
 */
#include "commands/runtime_channels.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>

#include "commands/ipc_invoke.hpp"
#include "discord_presence/presence_fixture.hpp"
#include "discord_presence/presence_worker.hpp"
#include "rt/clock.hpp"
#include "singbox/download_fixture.hpp"
#include "support/fake_discord.hpp"
#include "window/window_harness.hpp"

namespace taloma::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Fake = test::FakeDownloadServer;

class DownloadStatusChannel : public singbox::testing::DownloadTest {
 protected:
  IpcInvokeResponse get_status() {
    // The payload is filler: the channel takes no arguments and must not object to being given
    // some.
    return ipc_invoke(app, window, *state, IpcInvokeRequest{"singboxDownload:getStatus", json{{"ignored", 1}}});
  }
  shell::AppHandle app;  // no shell: the channel reads only the state
  shell::Window window;
};

TEST_F(DownloadStatusChannel, AnswersZerosBeforeAnyDownload) {
  auto r = get_status();
  EXPECT_EQ(r.to_json_text(), R"({"ok":true,"data":{"downloadedBytes":0,"isDownloading":false,"totalBytes":0},"error":null})");
}

TEST_F(DownloadStatusChannel, AnswersTheLiveCountsDuringADownload) {
  // Serving the engine in timed chunks stretches the download, so that the polling below can catch
  // it halfway.
  install_engine_config(serve_engine({Fake::chunked_answer(engine_bytes, pieces(6), 150ms)}));
  // The async policy forces a second thread. With the default policy the call could be deferred
  // until get(), and polling would never see a download in progress.
  auto download = std::async(std::launch::async,
                             [&] { return singbox::ensure_singbox_binary(*state, http::get_external_client()); });
  const std::uint64_t size = engine_bytes.size();
  json seen;
  // Waits for bytes as well as the flag, because a download may be marked as running before its
  // first chunk arrives. `seen` lives outside the lambda, so the last reply is available to the
  // failure message and the checks after it.
  ASSERT_TRUE(shell::testing::eventually([&] {
    seen = get_status().data;
    return seen["isDownloading"] == true && seen["downloadedBytes"].get<std::uint64_t>() > 0;
  })) << seen.dump();
  EXPECT_EQ(seen["totalBytes"], size);
  // Chunks keep arriving between polls, so only the upper limit can be stated, not an exact count.
  EXPECT_LE(seen["downloadedBytes"].get<std::uint64_t>(), size);
  ASSERT_TRUE(download.get());
  // The finished size is not kept: once the download is over, the reply is the same as before the
  // first one.
  EXPECT_EQ(get_status().data, (json{{"downloadedBytes", 0}, {"isDownloading", false}, {"totalBytes", 0}}));
}

// The guard is destroyed while the exception unwinds, which marks the mutex as poisoned. The
// channel must then report which state it could not read instead of returning the counts.
TEST_F(DownloadStatusChannel, APoisonedStatusIsAnError) {
  EXPECT_THROW(
      {
        auto g = state->singboxDownload.lock();
        throw std::runtime_error("panic");
      },
      std::runtime_error);
  auto r = get_status();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, core::make_app_error("WEVRA_BRIDGE_STATE_LOCK_FAILED", "Failed to access Wevra bridge state",
                                           json{{"state", "singboxDownload"}}));
}

// Leaves the mutex unlocked but marked as poisoned, by letting an exception unwind past its guard.
// The exception is caught here, so the caller just carries on with the mark set.
template <class T>
void poison(rt::Poisonable<T>& mutex) {
  try {
    auto locked = mutex.lock();
    throw std::runtime_error("panic while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

// The two presence channels through ipc_invoke; Discord is looked for in an empty folder.
class PresenceChannels : public ::testing::Test {
 protected:
  // Static because it runs while the fixture's members are still being initialised; it depends
  // only on the folder passed in.
  static state::Provisions presence_provisions(const std::filesystem::path& dir) {
    discord_presence::PresenceSettings s;
    s.ipc = discord_test::ipc_settings(dir);
    state::Provisions provisions;
    provisions.provide(std::make_shared<discord_presence::PresenceSettings>(std::move(s)));
    return provisions;
  }
  // The poison marks go first, since stop answers with an error when the sender lock is poisoned
  // and the worker would then keep running. Stop only asks the worker to end, so the wait follows
  // before the members it may use are destroyed.
  void TearDown() override {
    state.discordWorker.clear_poison();
    state.discordSender.clear_poison();
    (void)discord_presence::stop_discord_presence(state);
    if (auto end = worker_end()) {
      EXPECT_TRUE(end->wait_for(20s));
    }
  }
  IpcInvokeResponse invoke(const std::string& channel, json payload = nullptr) {
    return ipc_invoke(app, window, state, IpcInvokeRequest{channel, std::move(payload)});
  }
  // Returns a shared pointer, or null when no worker was started. The worker lock is released on
  // return, so callers wait on the end without holding it.
  std::shared_ptr<discord_presence::WorkerEnd> worker_end() {
    auto w = state.discordWorker.lock();
    return *w.guard ? (*w.guard)->end : nullptr;
  }

  // Order matters from here on: `state` reads the folder's path while it is built, and
  // `scoped_clock` needs `clock`. Destruction runs backwards, so the state goes before the clock
  // and the folder.
  discord_test::TempDir dir;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  rt::ScopedClock scoped_clock{clock};
  state::BridgeState state{http::Client{}, nullptr, presence_provisions(dir.path())};
  shell::AppHandle app;
  shell::Window window;
};

constexpr const char* kOkReply = R"({"ok":true,"data":{"ok":true},"error":null})";

TEST_F(PresenceChannels, BothAreRegistered) {
  const auto names = channel_table().names();
  for (const char* name : {"discord:syncPresence", "discord:stop"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

// No Discord socket exists in the folder, yet both calls answer ok, so the reply does not depend
// on a connection. The array form even has an empty application id, which the channel accepts too.
TEST_F(PresenceChannels, SyncAnswersAtOnceWithoutDiscordForObjectAndArrayPayloads) {
  EXPECT_EQ(invoke("discord:syncPresence", json{{"applicationId", "1"}, {"activityJson", "{}"}, {"extra", 5}})
                .to_json_text(),
            kOkReply);
  EXPECT_EQ(invoke("discord:syncPresence", json::array({"", "{}"})).to_json_text(), kOkReply);
  EXPECT_NE(worker_end(), nullptr);
  EXPECT_EQ(invoke("discord:stop", json{{"ignored", true}}).to_json_text(), kOkReply);
  // The worker's record is still there after the stop, so its end can be looked up and awaited.
  EXPECT_TRUE(worker_end()->wait_for(20s));
}

// The fake peer takes its place in the folder before the first sync, so the worker finds it there.
TEST_F(PresenceChannels, TextsReachDiscordUnchanged) {
  test::FakeDiscordPeer peer(dir / "discord-ipc-0");
  EXPECT_EQ(invoke("discord:syncPresence", json{{"applicationId", " 12 "}, {"activityJson", " {\"state\":\" x \"} "}})
                .to_json_text(),
            kOkReply);
  // The reply comes back before Discord has been contacted, so the frames must be awaited before
  // they are read.
  ASSERT_TRUE(peer.wait_for_frames(1, 1));
  // The spaces around 12 survive. The activity is parsed from its text, so the spaces outside the
  // braces vanish as JSON whitespace while those inside " x " stay.
  EXPECT_EQ(peer.frames(0).at(0).payload, R"({"client_id":" 12 ","v":1})");
  EXPECT_EQ(peer.commands().at(0)["args"]["activity"], (json{{"state", " x "}}));
}

TEST_F(PresenceChannels, RefusedPayloadsStartNothing) {
  struct Case {
    const char* name;
    json payload;
    std::string message;
  };
  // The Text row passes a C string, which becomes the JSON string "1" and not a number. The
  // messages are those of the typed decoder, without the prefix that the check below adds.
  const Case cases[] = {
      {"Null", nullptr, "invalid type: null, expected struct DiscordSyncPresencePayload"},
      {"Text", "1", "invalid type: string \"1\", expected struct DiscordSyncPresencePayload"},
      {"MissingApplicationIdFirst", json::object(), "missing field `applicationId`"},
      {"MissingActivity", json{{"applicationId", "1"}}, "missing field `activityJson`"},
      {"ActivityAsObject", json{{"applicationId", "1"}, {"activityJson", json::object()}},
       "invalid type: map, expected a string"},
      {"NumericId", json{{"applicationId", 1}, {"activityJson", "{}"}}, "invalid type: integer `1`, expected a string"},
      {"ShortArray", json::array({"1"}),
       "invalid length 1, expected struct DiscordSyncPresencePayload with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = invoke("discord:syncPresence", c.payload);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.data.is_null());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, core::make_app_error("VALIDATION_ERROR", "invalid request payload: " + c.message));
  }
  // Checked once after the loop, as a worker started by any of the refused calls would still be
  // recorded here.
  EXPECT_EQ(worker_end(), nullptr);
}

// Stopping is harmless when nothing runs, and it does not create a worker just to stop it.
TEST_F(PresenceChannels, StopWithoutAWorkerAnswersOk) {
  EXPECT_EQ(invoke("discord:stop").to_json_text(), kOkReply);
  EXPECT_EQ(worker_end(), nullptr);
}

// Sync needs both the worker and the sender lock and fails when either is poisoned; stop needs
// only the sender lock and still answers ok with a poisoned worker lock.
TEST_F(PresenceChannels, APoisonedLockFailsWithoutDetailsAndStartsNothing) {
  struct Case {
    const char* name;
    // True poisons the worker lock, false the sender lock; the other one is left usable.
    bool poison_worker;
    const char* channel;
    bool fails;
  };
  const Case cases[] = {
      {"SyncWorkerLock", true, "discord:syncPresence", true},
      {"SyncSenderLock", false, "discord:syncPresence", true},
      {"StopSenderLock", false, "discord:stop", true},
      {"StopTakesOnlyTheSenderLock", true, "discord:stop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left behind, so that each row runs with exactly one poisoned
    // lock.
    state.discordWorker.clear_poison();
    state.discordSender.clear_poison();
    if (c.poison_worker) {
      poison(state.discordWorker);
    } else {
      poison(state.discordSender);
    }
    auto r = invoke(c.channel, json{{"applicationId", "1"}, {"activityJson", "{}"}});
    if (!c.fails) {
      EXPECT_EQ(r.to_json_text(), kOkReply);
      continue;
    }
    // Unlike the bridge state error, this one names no lock: the text has no `details` key at all.
    EXPECT_EQ(r.to_json_text(),
              R"({"ok":false,"data":null,"error":{"code":"DISCORD_PRESENCE_STATE_LOCK_FAILED",)"
              R"("message":"Failed to access Discord presence state"}})");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->details, std::nullopt);
  }
  // The last row leaves the worker lock poisoned, and the slot can still be read: lock() hands out
  // a guard even then. Both slots being null shows that no row started a worker.
  EXPECT_EQ(*state.discordWorker.lock().guard, nullptr);
  EXPECT_EQ(*state.discordSender.lock().guard, nullptr);
}

// The three app channels through ipc_invoke on the application as `run` assembles it for the
// window paths, with the page listening to the events of the bootstrap re-emission.
class AppChannels : public ::testing::Test {
 protected:
  // Listens before a test acts, so events from the first call on are recorded. Each event gets its
  // own handler number, from 1 to 3.
  void SetUp() override {
    ASSERT_TRUE(app_.start());
    int handler = 1;
    for (const char* event : {"singboxDownload:onStatus", "vpn:onStatus", "window:onMaximizeChange"}) {
      auto id = app_.backend->invoke("main", "plugin:event|listen",
                                     json{{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler++}});
      ASSERT_TRUE(id) << id.error();
    }
  }
  IpcInvokeResponse invoke(const std::string& channel, json payload = nullptr) {
    auto window = app_.main();
    EXPECT_TRUE(window);
    // A missing window has already been recorded as a failure above; the empty one merely lets the
    // call go through without dereferencing nothing.
    return ipc_invoke(app_.handle(), window ? *window : shell::Window{}, *app_.state,
                      IpcInvokeRequest{channel, std::move(payload)});
  }
  struct Event {
    std::string name;
    json payload;
  };
  // Returns everything delivered to the main window so far, after letting pending work settle.
  // Tests that care about one call note the count beforehand and drop that many from the front.
  std::vector<Event> events() {
    app_.settle();
    std::vector<Event> out;
    const auto window = app_.main_state();
    for (const auto& d : window->deliveries) out.push_back({d.event, json::parse(d.payload_json)});
    return out;
  }
  static std::vector<std::string> names(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }

  // Declared before `app_`, which is constructed from it.
  wintest::ExitRecorder exits_;
  wintest::WindowApp app_{exits_};
};

TEST_F(AppChannels, StartupAutoRefreshIsOfferedOncePerProcess) {
  EXPECT_EQ(invoke("app:consumeStartupAutoRefresh", json{{"ignored", 1}}).to_json_text(),
            R"({"ok":true,"data":{"shouldRefresh":true},"error":null})");
  EXPECT_EQ(invoke("app:consumeStartupAutoRefresh").data, (json{{"shouldRefresh", false}}));

  // A page in a window re-created from the tray starts again, but the process does not.
  app_.backend->user_close("main");
  // Two conditions, because the window can be gone before the application has finished handling
  // the close; restoring it earlier would race with the pending exit suppression.
  ASSERT_TRUE(wintest::eventually([&] { return !app_.main() && !app_.state->suppress_next_exit.load(); }));
  window::restore_main_window(app_.handle());
  // The window may be visible in the state before its creation is complete, so the flag is awaited
  // too.
  ASSERT_TRUE(wintest::eventually([&] { return app_.main() && !app_.state->main_window_creating.load(); }));
  EXPECT_EQ(invoke("app:consumeStartupAutoRefresh").data, (json{{"shouldRefresh", false}}));

  // A poisoned flag has to give an error rather than `false`, which the page would take for a
  // refresh already done.
  poison(app_.state->startupAutoRefreshConsumed);
  auto r = invoke("app:consumeStartupAutoRefresh");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, core::make_app_error("WEVRA_BRIDGE_STATE_LOCK_FAILED", "Failed to access Wevra bridge state",
                                           json{{"state", "startupAutoRefreshConsumed"}}));
}

TEST_F(AppChannels, BootstrapReEmitsTheStateInOrderThenShowsTheWindow) {
  *app_.state->singboxDownload.lock().guard = {5, 10, true};
  *app_.state->runtimeStatus.lock().guard = {state::VpnState::Connected, "ok", 1700000000000};
  {
    // Both pause times are set, 60 seconds apart, since the event should carry them as a pair. The
    // block drops the lock before the channel needs it.
    auto pause = app_.state->pauseState.lock();
    pause.guard->pauseStartedAtMs = 1700000001000;
    pause.guard->pauseUntilMs = 1700000061000;
  }
  ASSERT_TRUE(app_.main()->maximize());
  // Hidden on purpose, so that the visibility check at the end can only pass if the bootstrap call
  // showed the window.
  ASSERT_TRUE(app_.main()->hide());
  // Maximizing and hiding may have produced events of their own; this count separates them from
  // those of the bootstrap call.
  const auto before = events().size();

  EXPECT_EQ(invoke("app:notifyBootstrapComplete", json{{"ignored", true}}).to_json_text(), kOkReply);
  auto seen = events();
  seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(names(seen),
            (std::vector<std::string>{"singboxDownload:onStatus", "vpn:onStatus", "window:onMaximizeChange"}));
  // The timestamp differs from run to run, so only its type is checked. It is then erased so that
  // the rest of the payload can be compared exactly.
  EXPECT_TRUE(seen[0].payload.at("ts").is_number_unsigned());
  seen[0].payload.erase("ts");
  EXPECT_EQ(seen[0].payload, (json{{"downloadedBytes", 5}, {"isDownloading", true}, {"totalBytes", 10}}));
  EXPECT_TRUE(seen[1].payload.at("ts").is_number_unsigned());
  seen[1].payload.erase("ts");
  EXPECT_EQ(seen[1].payload, (json{{"connectedAtMs", 1700000000000}, {"detail", "ok"},
                                   {"pauseStartedAtMs", 1700000001000}, {"pauseUntilMs", 1700000061000},
                                   {"state", "connected"}}));
  EXPECT_EQ(seen[2].payload, (json{{"isMaximized", true}}));
  EXPECT_TRUE(app_.main_state()->visible);
  EXPECT_TRUE(app_.main_state()->focused);
}

// Breaks three of the steps at once: the download status cannot be read, the maximized query fails
// and so does showing the window. The reply must still be ok, and the one event whose source works
// must still arrive.
TEST_F(AppChannels, BootstrapAnswersOkWhenPartsOfItFail) {
  poison(app_.state->singboxDownload);
  app_.backend->fail("main", "is_maximized", "no answer");
  app_.backend->fail("main", "show", "refused");
  const auto before = events().size();
  EXPECT_EQ(invoke("app:notifyBootstrapComplete").to_json_text(), kOkReply);
  auto seen = events();
  seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(names(seen), (std::vector<std::string>{"vpn:onStatus"}));
  // A half-set pause record is no pause.
  EXPECT_EQ(seen[0].payload.at("state"), "disconnected");
  EXPECT_EQ(seen[0].payload.at("pauseUntilMs"), nullptr);
  EXPECT_EQ(seen[0].payload.at("connectedAtMs"), nullptr);
  // The five fields compared in the previous test plus `ts`: values that are not set are written
  // as null, not left out.
  EXPECT_EQ(seen[0].payload.size(), 6u);
}

TEST_F(AppChannels, OpenExternalHandsOnlyHttpsLinksToTheOpener) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the string
  // holds the real path afterwards.
  std::string pattern = (fs::temp_directory_path() / "taloma-opener-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path log_file = dir / "calls.log";
  const fs::path opener = dir / "open";
  {
    std::ofstream out(opener);
    out << "#!/bin/sh\necho \"$#\" >> '" << log_file.string() << "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
        << log_file.string() << "'; done\n";
  }
  ::chmod(opener.c_str(), 0755);
  // The environment is replaced as a whole, so the test changes a copy and keeps another to put
  // back at the end.
  auto saved = std::make_shared<core::Environment>(core::environment());
  auto env = std::make_shared<core::Environment>(*saved);
  env->open_program = opener.string();
  core::set_environment(env);
  auto recorded = [&] {
    std::vector<std::string> lines;
    std::ifstream in(log_file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  EXPECT_EQ(invoke("app:openExternal", json{{"url", "https://example.com/pay?a=1&b=2;x $HOME"}}).to_json_text(),
            kOkReply);
  // One argument in total: the semicolon and `$HOME` reach the opener literally, so no shell has
  // interpreted them. Only the space is changed, to %20.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", "https://example.com/pay?a=1&b=2;x%20$HOME"}));

  struct Case {
    const char* name;
    json payload;
    std::string message;
  };
  // The http link is well formed and passes decoding, so it is the scheme check that refuses it;
  // the other rows already fail in the decoder and carry its prefix.
  const Case cases[] = {
      {"PlainHttp", json{{"url", "http://example.com/"}}, "Only HTTPS URLs are allowed"},
      {"Text", "https://example.com/",
       "invalid request payload: invalid type: string \"https://example.com/\", expected struct AppOpenExternalPayload"},
      {"Null", nullptr, "invalid request payload: invalid type: null, expected struct AppOpenExternalPayload"},
      {"NoUrl", json::object(), "invalid request payload: missing field `url`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = invoke("app:openExternal", c.payload);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "VALIDATION_ERROR");
    EXPECT_EQ(r.error->message, c.message);
  }
  // Still the two lines of the accepted call, so none of the refused payloads started the opener.
  EXPECT_EQ(recorded().size(), 2u);
  core::set_environment(saved);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace taloma::commands
