/*
 * Runs the presence worker against a fake Discord peer on a socket in a temporary folder and
 * compares what the peer received, line by line. A sync starts a worker or hands a text to the
 * running one, and a stop goes to it through the same channel. Retry waits run on a virtual clock
 * that the tests advance by hand, while socket time-outs pass in real time. Reads of
 * XDG_RUNTIME_DIR count the connection attempts, so a test can tell when a pass is over. As the
 * worker is a thread of its own, tests wait for a visible effect before they take the next step
 * that depends on it.
 */
#include "discord_presence/presence_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "discord_presence/presence_fixture.hpp"
#include "rt/clock.hpp"
#include "support/fake_discord.hpp"

namespace taloma::discord_presence {
namespace {

using namespace std::chrono_literals;
using test::FakeDiscordPeer;
using test::HandshakeReply;
using test::PeerEvent;

// Polls every 2 ms. The condition is tested before the deadline, so it is evaluated at least once,
// and a false result means that the whole timeout went by.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What the peer saw, one line per event: "c0 hello A", "c0 activity {...}", "c0 close", "c0 end".
std::vector<std::string> transcript(const std::vector<PeerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string c = "c" + std::to_string(e.connection);
    switch (e.kind) {
      case PeerEvent::Kind::ClientEnd: out.push_back(c + " end"); break;
      case PeerEvent::Kind::PeerClosed: out.push_back(c + " peer-closed"); break;
      case PeerEvent::Kind::Frame: {
        // Opcode 0 is the handshake and opcode 1 carries an activity, printed as compact JSON so
        // that it can be compared as text. Other opcodes keep their number and raw payload: a
        // close frame with opcode 2 and body {} reads "c0 op2 {}".
        const auto j = e.json();
        if (e.opcode == 0) out.push_back(c + " hello " + j.value("client_id", "?"));
        else if (e.opcode == 1) out.push_back(c + " activity " + j["args"]["activity"].dump());
        else out.push_back(c + " op" + std::to_string(e.opcode) + " " + e.payload);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> transcript(const FakeDiscordPeer& peer) { return transcript(peer.events()); }

// Searches the peer's whole history for an exact line, so a line that is already there satisfies
// it at once. A test that expects the same line twice on one connection has to wait for something
// else as well, such as a frame count.
bool saw(const FakeDiscordPeer& peer, const std::string& line) {
  return peer.wait_until([&](const std::vector<PeerEvent>& events) {
    for (const auto& l : transcript(events)) {
      if (l == line) return true;
    }
    return false;
  });
}

class PresenceWorker : public ::testing::Test {
 protected:
  PresenceSettings settings(std::chrono::milliseconds io_timeout = 2000ms) {
    PresenceSettings s;
    // The wrapper below takes its copy of this lookup before it replaces it, and shares the
    // counter by pointer, so a worker's copy of the settings still counts into the fixture's
    // total.
    s.ipc = discord_test::ipc_settings(dir.path(), io_timeout);
    // One read of XDG_RUNTIME_DIR per attempt: 40 per pass.
    s.ipc.env = [reads = xdg_reads, inner = s.ipc.env](std::string_view name) {
      if (name == "XDG_RUNTIME_DIR") ++*reads;
      return inner(name);
    };
    return s;
  }
  // A shared state whose presence workers use `s`.
  static std::unique_ptr<state::BridgeState> state_with(PresenceSettings s) {
    state::Provisions provisions;
    provisions.provide(std::make_shared<PresenceSettings>(std::move(s)));
    return std::make_unique<state::BridgeState>(http::Client{}, nullptr, std::move(provisions));
  }
  // The thread must be gone before the folder, the log sink and the clock are destroyed. The stop
  // leaves the end object reachable through the state, so it can still be awaited afterwards. A
  // test that never started a worker gets null here and skips the wait.
  void TearDown() override {
    state->discordSender.clear_poison();
    (void)stop_discord_presence(*state);
    if (auto end = worker_end()) {
      EXPECT_TRUE(end->wait_for(20s)) << "the worker did not end";
    }
  }

  core::Status sync(const std::string& text, const std::string& app = "A") {
    return sync_discord_presence(*state, app, text);
  }
  // Null until a worker has been started. The pointer is copied out under the lock, so callers
  // wait on it without holding the lock.
  std::shared_ptr<WorkerEnd> worker_end() {
    auto w = state->discordWorker.lock();
    return *w.guard ? (*w.guard)->end : nullptr;
  }
  // Integer division leaves out an unfinished pass: 80 to 119 reads all count as 2.
  int passes() const { return *xdg_reads / 40; }
  // The worker has finished `n` passes in all and sits in its retry wait.
  bool parked_after(int n) {
    // Both conditions are needed. The count is reached during the last attempt, before the worker
    // waits, and advancing the clock then could miss it; a waiter alone could be left from an
    // earlier pass. The count must match exactly, so one pass too many fails as well.
    return eventually([&] { return *xdg_reads == 40 * n && clock->waiters() == 1; });
  }
  std::size_t presence_logs() const { return logs.count_containing("[discord-presence]"); }

  // Declaration order matters from here on: `state` is built by settings(), which uses the folder
  // and the counter, and being last it is destroyed first.
  discord_test::TempDir dir;
  std::shared_ptr<std::atomic<int>> xdg_reads = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  rt::ScopedClock scoped_clock{clock};
  log::CaptureSink logs;
  // A test that needs other settings replaces it before its first sync.
  std::unique_ptr<state::BridgeState> state = state_with(settings());
};

TEST_F(PresenceWorker, WithoutDiscordItRetriesEveryThreeSecondsAndShowsOnlyTheLatestText) {
  // The first pass fails before the worker reads its first text, which starts a second at once.
  ASSERT_TRUE(sync(R"({"state":"first"})"));
  ASSERT_TRUE(parked_after(2));
  // 2999 ms leaves the count at 80 reads; the next millisecond completes the three seconds and
  // brings the third pass, 120 reads.
  clock->advance(2999);
  EXPECT_EQ(passes(), 2);
  clock->advance(1);
  ASSERT_TRUE(parked_after(3));

  // Each text ends the wait at once and starts a new pass.
  for (const char* text : {R"({"state":"a"})", R"({"state":"b"})", R"({"state":"latest"})"}) {
    ASSERT_TRUE(sync(text));
  }
  // Three passes so far and one for each of the three texts make six, 240 reads, without the clock
  // moving.
  ASSERT_TRUE(parked_after(6));

  // The peer appears only now, so the earlier texts had nowhere to go and the next pass is the
  // first that can connect.
  FakeDiscordPeer peer(dir / "snap.discord/discord-ipc-0");
  clock->advance(3000);
  ASSERT_TRUE(saw(peer, R"(c0 activity {"state":"latest"})"));
  EXPECT_EQ(transcript(peer), (std::vector<std::string>{"c0 hello A", R"(c0 activity {"state":"latest"})"}));
  EXPECT_EQ(presence_logs(), 0u);
}

TEST_F(PresenceWorker, RepeatsAreNotSentAndARunningWorkerKeepsItsApplicationId) {
  FakeDiscordPeer peer(dir / "discord-ipc-0");
  ASSERT_TRUE(sync(R"({"details":"one"})", "A"));
  ASSERT_TRUE(sync(R"({"details":"one"})", "B"));
  ASSERT_TRUE(sync(R"({"details":"two"})", "B"));
  ASSERT_TRUE(sync(R"({"details":"one"})", "B"));
  // The first and last activities are the same line, so waiting for that line alone could return
  // after the first one. The count of three activity frames covers the last.
  ASSERT_TRUE(saw(peer, R"(c0 activity {"details":"one"})") && peer.wait_for_frames(3, 1));
  // Four syncs give three activities: the repeated "one" is dropped, but "one" after "two" is sent
  // again, because a text is compared with the last one sent. "B" appears nowhere, since the
  // worker was already running for "A".
  EXPECT_EQ(transcript(peer),
            (std::vector<std::string>{"c0 hello A", R"(c0 activity {"details":"one"})",
                                      R"(c0 activity {"details":"two"})", R"(c0 activity {"details":"one"})"}));
}

TEST_F(PresenceWorker, AFailedSendIsLoggedAndTheTextSentAgainOnTheNextConnection) {
  FakeDiscordPeer peer(dir / "discord-ipc-0", test::PeerOptions{HandshakeReply::Ready, 1});
  ASSERT_TRUE(sync(R"({"state":"a"})"));
  // The peer must have closed before "b" is sent; otherwise the write could still succeed and
  // there would be no EPIPE to log.
  ASSERT_TRUE(saw(peer, "c0 peer-closed"));
  ASSERT_TRUE(sync(R"({"state":"b"})"));
  ASSERT_TRUE(saw(peer, R"(c1 activity {"state":"b"})"));
  // The last text of the old connection counts for nothing on the new one.
  ASSERT_TRUE(sync(R"({"state":"a"})"));
  ASSERT_TRUE(saw(peer, R"(c1 activity {"state":"a"})"));
  EXPECT_EQ(transcript(peer), (std::vector<std::string>{"c0 hello A", R"(c0 activity {"state":"a"})",
                                                        "c0 peer-closed", "c1 hello A", R"(c1 activity {"state":"b"})",
                                                        R"(c1 activity {"state":"a"})"}));
  const auto records = logs.records();
  ASSERT_EQ(presence_logs(), 1u);
  for (const auto& r : records) {
    if (r.text.find("[discord-presence]") == std::string::npos) continue;
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "taloma_wevra_lib::discord_presence");
    EXPECT_EQ(r.text, "[discord-presence] Failed to set activity: " + std::string(std::strerror(EPIPE)));
  }
}

TEST_F(PresenceWorker, WhenDiscordRestartsTheTextThatFailedIsShownOnceItIsBack) {
  FakeDiscordPeer peer(dir / "discord-ipc-0");
  ASSERT_TRUE(sync(R"({"state":"a"})"));
  ASSERT_TRUE(saw(peer, R"(c0 activity {"state":"a"})"));
  peer.stop();
  ASSERT_TRUE(sync(R"({"state":"b"})"));
  // The send fails, the reconnection finds nothing in 40 attempts (after the 1 of the first
  // connection), and the worker waits with "b" pending.
  ASSERT_TRUE(eventually([&] { return *xdg_reads == 41 && clock->waiters() == 1; }));
  peer.start();
  clock->advance(3000);
  ASSERT_TRUE(saw(peer, R"(c1 activity {"state":"b"})"));
  EXPECT_EQ(transcript(peer), (std::vector<std::string>{"c0 hello A", R"(c0 activity {"state":"a"})", "c1 hello A",
                                                        R"(c1 activity {"state":"b"})"}));
  // The one record is for the failed send; the 40 attempts that found no peer log nothing.
  EXPECT_EQ(presence_logs(), 1u);
}

TEST_F(PresenceWorker, AnUnreadableTextIsLoggedOnceRetriedSilentlyThenDropped) {
  FakeDiscordPeer peer(dir / "discord-ipc-0");
  ASSERT_TRUE(sync(R"({"state":"a"})"));
  ASSERT_TRUE(saw(peer, R"(c0 activity {"state":"a"})"));
  // The sync succeeds although the text is not JSON: parsing is left to the worker, where the
  // failure also costs the connection.
  ASSERT_TRUE(sync("not json"));
  ASSERT_TRUE(saw(peer, "c1 hello A"));
  // The same text as the last one on c0. It is sent again because a new connection starts with no
  // last text.
  ASSERT_TRUE(sync(R"({"state":"a"})"));
  ASSERT_TRUE(saw(peer, R"(c1 activity {"state":"a"})"));
  EXPECT_EQ(transcript(peer), (std::vector<std::string>{"c0 hello A", R"(c0 activity {"state":"a"})", "c0 end",
                                                        "c1 hello A", R"(c1 activity {"state":"a"})"}));
  EXPECT_EQ(presence_logs(), 1u);
  // The "n" could begin null, but the "o" in column 2 cannot continue it, hence that position.
  EXPECT_EQ(logs.count_containing("[discord-presence] Failed to set activity: expected ident at line 1 column 2"), 1u);
}

TEST_F(PresenceWorker, StopWhileConnectedClearsClosesAndTheNextSyncStartsANewWorker) {
  FakeDiscordPeer peer(dir / "discord-ipc-0");
  ASSERT_TRUE(sync(R"({"state":"a"})", "A"));
  ASSERT_TRUE(saw(peer, R"(c0 activity {"state":"a"})"));
  // Taken before the next sync, which puts a new worker in its place.
  const auto first = worker_end();
  ASSERT_TRUE(stop_discord_presence(*state));
  ASSERT_TRUE(first->wait_for(20s));
  ASSERT_TRUE(saw(peer, "c0 end"));
  EXPECT_EQ(transcript(peer), (std::vector<std::string>{"c0 hello A", R"(c0 activity {"state":"a"})", "c0 activity {}",
                                                        "c0 op2 {}", "c0 end"}));

  ASSERT_TRUE(sync(R"({"state":"b"})", "B"));
  ASSERT_TRUE(saw(peer, R"(c1 activity {"state":"b"})"));
  EXPECT_NE(worker_end(), first);
  // The first connection fills entries 0 to 4, so entry 5 is the new worker's handshake.
  EXPECT_EQ(transcript(peer)[5], "c1 hello B");
}

TEST_F(PresenceWorker, StopRightAfterASyncClearsOnTheOldConnectionBeforeTheNewActivity) {
  FakeDiscordPeer peer(dir / "discord-ipc-0");
  ASSERT_TRUE(sync(R"({"state":"a"})", "A"));
  ASSERT_TRUE(saw(peer, R"(c0 activity {"state":"a"})"));
  ASSERT_TRUE(stop_discord_presence(*state));
  ASSERT_TRUE(sync(R"({"state":"b"})", "B"));
  ASSERT_TRUE(saw(peer, R"(c1 activity {"state":"b"})"));
  EXPECT_EQ(transcript(peer),
            (std::vector<std::string>{"c0 hello A", R"(c0 activity {"state":"a"})", "c0 activity {}", "c0 op2 {}",
                                      "c0 end", "c1 hello B", R"(c1 activity {"state":"b"})"}));
}

// The stopped worker may still be busy with Discord; the new one must not reach Discord first.
TEST_F(PresenceWorker, AWorkerStartedAfterAStopConnectsOnlyOnceTheOldOneHasEnded) {
  state = state_with(settings(300ms));
  FakeDiscordPeer peer(dir / "discord-ipc-0", HandshakeReply::Silence);
  ASSERT_TRUE(sync(R"({"state":"a"})", "A"));
  ASSERT_TRUE(eventually([&] { return peer.connections() == 1; }));
  // Still in its first handshake: it times out and then takes the stop, which went before the
  // queued text, so it does not try again for that text.
  ASSERT_TRUE(stop_discord_presence(*state));
  ASSERT_TRUE(sync(R"({"state":"b"})", "B"));
  ASSERT_TRUE(saw(peer, "c1 hello B"));
  auto lines = transcript(peer);
  // A retry by the old worker for "a" would add a second "hello A" and make more than three lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "c1 hello B");
  lines.pop_back();
  std::sort(lines.begin(), lines.end());  // an end and the next accept may be seen in either order
  EXPECT_EQ(lines, (std::vector<std::string>{"c0 end", "c0 hello A"}));
}

TEST_F(PresenceWorker, StopWhileNotConnectedSendsNothingAndEndsTheWorker) {
  ASSERT_TRUE(sync(R"({"state":"a"})"));
  ASSERT_TRUE(parked_after(2));
  ASSERT_TRUE(stop_discord_presence(*state));
  ASSERT_TRUE(worker_end()->wait_for(20s));
  // The stop ended the retry wait with the clock standing still, and no further pass was made for
  // it.
  EXPECT_EQ(passes(), 2);
  EXPECT_EQ(presence_logs(), 0u);
}

// A worker held by a peer that does not read would otherwise send every queued text before it
// saw the stop.
TEST(PresenceChannel, AStopGoesBeforeTheQueuedTexts) {
  // No worker takes part here, so the order read back is the channel's own: the stop overtakes "a"
  // and "b", while the texts keep their order among themselves.
  auto [tx, rx] = presence_channel();
  ASSERT_TRUE(tx.send(PresenceMessage::activity("a")));
  ASSERT_TRUE(tx.send(PresenceMessage::activity("b")));
  ASSERT_TRUE(tx.send(PresenceMessage::stop()));
  ASSERT_TRUE(tx.send(PresenceMessage::activity("c")));
  std::vector<PresenceMessage> got;
  for (int i = 0; i < 4; ++i) got.push_back(rx.recv().message);
  EXPECT_EQ(got, (std::vector<PresenceMessage>{PresenceMessage::stop(), PresenceMessage::activity("a"),
                                               PresenceMessage::activity("b"), PresenceMessage::activity("c")}));
}

TEST_F(PresenceWorker, StopWithoutAWorkerDoesNothing) {
  ASSERT_TRUE(stop_discord_presence(*state));
  EXPECT_EQ(worker_end(), nullptr);
  EXPECT_EQ(*state->discordSender.lock().guard, nullptr);
}

// This test uses a state of its own, so it can destroy it while the fixture's state stays valid
// for TearDown.
TEST_F(PresenceWorker, AClosedChannelClosesTheConnectionWithoutClearing) {
  FakeDiscordPeer peer(dir / "discord-ipc-0");
  auto own = state_with(settings());
  ASSERT_TRUE(sync_discord_presence(*own, "A", R"({"state":"a"})"));
  ASSERT_TRUE(saw(peer, R"(c0 activity {"state":"a"})"));
  std::shared_ptr<WorkerEnd> end;
  {
    // The lock belongs to `own` and must be released before `own` is destroyed; the copied pointer
    // outlives both.
    auto w = own->discordWorker.lock();
    end = (*w.guard)->end;
  }
  own.reset();  // the last sending end goes with it
  ASSERT_TRUE(end->wait_for(20s));
  ASSERT_TRUE(saw(peer, "c0 end"));
  // Compared with a stop, the empty activity is absent: only the close frame goes out.
  EXPECT_EQ(transcript(peer),
            (std::vector<std::string>{"c0 hello A", R"(c0 activity {"state":"a"})", "c0 op2 {}", "c0 end"}));
}

// Without time-outs a peer that accepts and never answers would hold the worker for ever.
TEST_F(PresenceWorker, ASilentPeerTimesOutIsRetriedAndAStopStillEndsTheWorker) {
  state = state_with(settings(300ms));
  FakeDiscordPeer peer(dir / "discord-ipc-0", HandshakeReply::Silence);
  ASSERT_TRUE(sync(R"({"state":"a"})"));
  // Two handshakes time out (the text ends the first wait), then the worker waits to retry.
  ASSERT_TRUE(eventually([&] { return peer.connections() == 2 && clock->waiters() == 1; }));
  clock->advance(3000);
  ASSERT_TRUE(eventually([&] { return peer.connections() == 3; }));
  ASSERT_TRUE(stop_discord_presence(*state));
  ASSERT_TRUE(worker_end()->wait_for(20s));
  EXPECT_TRUE(peer.frames(1).empty());
  EXPECT_EQ(presence_logs(), 0u);
}

TEST_F(PresenceWorker, AThreadThatCannotStartFailsTheSyncAndStoresNothing) {
  // Shared with the thread starter, so the test can let threads start later without building a new
  // state.
  auto refused = std::make_shared<std::atomic<bool>>(true);
  PresenceSettings failing = settings();
  failing.start_thread = [refused, start = failing.start_thread](std::move_only_function<void()> body) -> std::thread {
    if (*refused) throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
    return start(std::move(body));
  };
  state = state_with(std::move(failing));
  {
    auto r = sync(R"({"state":"a"})");
    ASSERT_FALSE(r);
    // The reason holds the text twice because std::system_error appends the error code's own
    // message to the text it is given.
    EXPECT_EQ(r.error(), core::make_app_error("INTERNAL_ERROR", "Failed to start Discord presence worker",
                                              nlohmann::json{{"reason", "Resource temporarily unavailable: "
                                                                        "Resource temporarily unavailable"}}));
    // Neither a worker nor a sender may remain after the failure, or the next sync would hand its
    // text to a thread that never ran.
    EXPECT_EQ(worker_end(), nullptr);
    EXPECT_EQ(*state->discordSender.lock().guard, nullptr);
  }
  refused->store(false);
  FakeDiscordPeer peer(dir / "discord-ipc-0");
  ASSERT_TRUE(sync(R"({"state":"b"})"));
  EXPECT_TRUE(saw(peer, R"(c0 activity {"state":"b"})"));
}

}  // namespace
}  // namespace taloma::discord_presence
