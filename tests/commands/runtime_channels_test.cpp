#include "commands/runtime_channels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>

#include "commands/ipc_invoke.hpp"
#include "discord_presence/presence_fixture.hpp"
#include "discord_presence/presence_worker.hpp"
#include "rt/clock.hpp"
#include "singbox/download_fixture.hpp"
#include "support/fake_discord.hpp"

namespace taloma::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Fake = test::FakeDownloadServer;

class DownloadStatusChannel : public singbox::testing::DownloadTest {
 protected:
  IpcInvokeResponse get_status() {
    return ipc_invoke(app(), window, *state, IpcInvokeRequest{"singboxDownload:getStatus", json{{"ignored", 1}}});
  }
  shell::Window window;
};

TEST_F(DownloadStatusChannel, AnswersZerosBeforeAnyDownload) {
  auto r = get_status();
  EXPECT_EQ(r.to_json_text(), R"({"ok":true,"data":{"downloadedBytes":0,"isDownloading":false,"totalBytes":0},"error":null})");
}

TEST_F(DownloadStatusChannel, AnswersTheLiveCountsDuringADownload) {
  install_engine_config(serve_engine({Fake::chunked_answer(engine_bytes, pieces(6), 150ms)}));
  auto download = std::async(std::launch::async,
                             [&] { return singbox::ensure_singbox_binary(app(), *state, http::get_external_client()); });
  const std::uint64_t size = engine_bytes.size();
  json seen;
  ASSERT_TRUE(shell::testing::eventually([&] {
    seen = get_status().data;
    return seen["isDownloading"] == true && seen["downloadedBytes"].get<std::uint64_t>() > 0;
  })) << seen.dump();
  EXPECT_EQ(seen["totalBytes"], size);
  EXPECT_LE(seen["downloadedBytes"].get<std::uint64_t>(), size);
  ASSERT_TRUE(download.get());
  EXPECT_EQ(get_status().data, (json{{"downloadedBytes", 0}, {"isDownloading", false}, {"totalBytes", 0}}));
}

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
  static discord_presence::PresenceSettings presence_settings(const std::filesystem::path& dir) {
    discord_presence::PresenceSettings s;
    s.ipc = discord_test::ipc_settings(dir);
    return s;
  }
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
  std::shared_ptr<discord_presence::WorkerEnd> worker_end() {
    auto w = state.discordWorker.lock();
    return *w.guard ? (*w.guard)->end : nullptr;
  }

  discord_test::TempDir dir;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  rt::ScopedClock scoped_clock{clock};
  discord_presence::ScopedPresenceSettings scoped_settings{presence_settings(dir.path())};
  state::BridgeState state{http::Client{}};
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

TEST_F(PresenceChannels, SyncAnswersAtOnceWithoutDiscordForObjectAndArrayPayloads) {
  EXPECT_EQ(invoke("discord:syncPresence", json{{"applicationId", "1"}, {"activityJson", "{}"}, {"extra", 5}})
                .to_json_text(),
            kOkReply);
  EXPECT_EQ(invoke("discord:syncPresence", json::array({"", "{}"})).to_json_text(), kOkReply);
  EXPECT_NE(worker_end(), nullptr);
  EXPECT_EQ(invoke("discord:stop", json{{"ignored", true}}).to_json_text(), kOkReply);
  EXPECT_TRUE(worker_end()->wait_for(20s));
}

TEST_F(PresenceChannels, TextsReachDiscordUnchanged) {
  test::FakeDiscordPeer peer(dir / "discord-ipc-0");
  EXPECT_EQ(invoke("discord:syncPresence", json{{"applicationId", " 12 "}, {"activityJson", " {\"state\":\" x \"} "}})
                .to_json_text(),
            kOkReply);
  ASSERT_TRUE(peer.wait_for_frames(1, 1));
  EXPECT_EQ(peer.frames(0).at(0).payload, R"({"client_id":" 12 ","v":1})");
  EXPECT_EQ(peer.commands().at(0)["args"]["activity"], (json{{"state", " x "}}));
}

TEST_F(PresenceChannels, RefusedPayloadsStartNothing) {
  struct Case {
    const char* name;
    json payload;
    std::string message;
  };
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
  EXPECT_EQ(worker_end(), nullptr);
}

TEST_F(PresenceChannels, StopWithoutAWorkerAnswersOk) {
  EXPECT_EQ(invoke("discord:stop").to_json_text(), kOkReply);
  EXPECT_EQ(worker_end(), nullptr);
}

TEST_F(PresenceChannels, APoisonedLockFailsWithoutDetailsAndStartsNothing) {
  struct Case {
    const char* name;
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
    EXPECT_EQ(r.to_json_text(),
              R"({"ok":false,"data":null,"error":{"code":"DISCORD_PRESENCE_STATE_LOCK_FAILED",)"
              R"("message":"Failed to access Discord presence state"}})");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->details, std::nullopt);
  }
  EXPECT_EQ(*state.discordWorker.lock().guard, nullptr);
  EXPECT_EQ(*state.discordSender.lock().guard, nullptr);
}

}  // namespace
}  // namespace taloma::commands
