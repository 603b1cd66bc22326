#include "commands/runtime_channels.hpp"

#include <gtest/gtest.h>

#include <future>

#include "commands/ipc_invoke.hpp"
#include "singbox/download_fixture.hpp"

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
  install_engine_config(serve_engine({Fake::chunked_answer(engine_bytes, 16, 150ms)}));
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

}  // namespace
}  // namespace taloma::commands
