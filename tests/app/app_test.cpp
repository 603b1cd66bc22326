/*
 * Drives the assembled application through a headless shell backend and checks windows, tray, menu
 * events, command calls and exit from the outside. The fixture keeps the event loop on its own
 * thread while the test body acts from the gtest thread, so a test may start only once the loop is
 * running, and menu events are handed over with run_on_main. Commands go in as JSON and come back
 * either as reply text or as a rejection string. The last two tests leave the loop aside and check
 * the thread on which the context is built, including how the process ends when building throws.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <thread>

#include "app/run.hpp"
#include "app/temp_dirs.hpp"
#include "shell/headless/headless.hpp"
#include "core/log.hpp"
#include "state/bridge_state.hpp"
#include "tray/snapshot.hpp"
#include "tray/status_item/recording_backend.hpp"

using nlohmann::json;
using namespace taloma;

namespace {

// The application assembled as `run` does, on the headless shell, its loop on a thread.
class AssembledApp : public taloma::testing::TempDirsTest {
 protected:
  void SetUp() override {
    TempDirsTest::SetUp();
    backend_ = shell::headless::make_backend();
    app_.emplace(app::build_app(backend_));
    // Taken before the loop thread starts, so that tests can work through the handle while run()
    // occupies app_.
    handle_ = app_->handle();
    loop_ = std::thread([this] { exit_code_ = app_->run(); });
    // A fatal failure here skips the test body, but gtest still calls TearDown, which ends and
    // joins the loop.
    ASSERT_TRUE(backend_->wait_until_running());
  }
  void TearDown() override {
    // Not joinable when the test has already joined the loop itself, or when SetUp stopped before
    // starting it.
    if (loop_.joinable()) {
      backend_->request_exit_by_system();
      loop_.join();
    }
    // Only after the join, because the loop thread reaches app_ through `this` until run()
    // returns.
    app_.reset();
    TempDirsTest::TearDown();
  }
  shell::InvokeOutcome call(const std::string& command, json args) {
    return backend_->invoke("main", command, std::move(args));
  }

  std::shared_ptr<shell::headless::HeadlessBackend> backend_;
  std::optional<shell::App> app_;
  shell::AppHandle handle_;
  std::thread loop_;
  // Written by the loop thread, so read it only after joining. The start value differs from the 0
  // of a normal exit.
  int exit_code_ = -1;
};

TEST_F(AssembledApp, CreatesTheHiddenMainWindowAndRunsTheSetupHook) {
  auto main = backend_->window_state("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->config.width, 400);
  EXPECT_EQ(main->config.height, 720);
  EXPECT_TRUE(main->config.center);
  EXPECT_EQ(backend_->window_labels(), std::vector<std::string>{"main"});
  EXPECT_NE(handle_.try_state<state::BridgeState>(), nullptr);
  EXPECT_TRUE(handle_.dock_visible());
  EXPECT_EQ(handle_.identifier(), "com.taloma.desktop");
}

TEST_F(AssembledApp, SetupBuildsTheTrayAndItsMenuChoicesReachTheHandler) {
  auto item = tray::tray_by_id(handle_, tray::kTrayId);
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->visible());
  const auto& a = item->attributes();
  EXPECT_EQ(a.tooltip, "Taloma · Smart · Proxy Off");
  EXPECT_TRUE(a.icon_as_template);
  EXPECT_FALSE(a.menu_on_left_click);
  ASSERT_TRUE(a.menu);
  EXPECT_EQ(a.menu->items.size(), 8u);
  EXPECT_TRUE(a.menu->items[0].symbol) << "the symbol pass ran";
  EXPECT_NE(*handle_.state<state::BridgeState>().trayMenu.lock().guard, nullptr);
  // set_handler refuses when a handler is present, so a failed second installation proves the
  // first.
  EXPECT_FALSE(tray::tray_registry(handle_)->events().set_handler([](const tray::TrayItemEvent&) {}))
      << "the tray's own handler is installed";

  ASSERT_TRUE(handle_.menu());
  EXPECT_EQ(handle_.menu()->items.at(0).text, "Edit");

  // The window starts hidden, so finding it visible afterwards shows that the menu event reached
  // the handler.
  ASSERT_TRUE(handle_.run_on_main([&] { handle_.dispatch_menu_event("tray:open-window"); }));
  EXPECT_TRUE(backend_->window_state("main")->visible);
}

// Has no loop of its own: the status item backend must be told to fail before build_app receives
// it, and AssembledApp builds in SetUp with the default one.
class AssembledAppWithoutTray : public taloma::testing::TempDirsTest {};

TEST_F(AssembledAppWithoutTray, AStatusItemThatCannotBeShownLeavesTheAppRunning) {
  // Opened before the application is built, so that a warning from the setup hook is caught.
  log::CaptureSink logs;
  auto backend = shell::headless::make_backend();
  auto items = std::make_shared<tray::RecordingStatusItemBackend>();
  items->fail("show", "no session bus");
  std::optional<shell::App> app(app::build_app(backend, items));
  std::thread loop([&] { app->run(); });
  ASSERT_TRUE(backend->wait_until_running());
  EXPECT_EQ(tray::tray_by_id(app->handle(), tray::kTrayId), nullptr);
  const auto warnings = logs.records();
  // The start of the text and the reason are matched separately, which leaves the details between
  // them open. Exactly one record may match, so a repeated warning fails too.
  const auto warned = std::count_if(warnings.begin(), warnings.end(), [](const log::Record& r) {
    return r.level == log::Level::Warn && r.target == "taloma_wevra_lib" &&
           r.text.starts_with("[tray] Failed to initialize tray: AppError { code: \"TRAY_INITIALIZE_FAILED\", "
                              "message: \"Failed to initialize tray icon\"") &&
           r.text.find("no session bus") != std::string::npos;
  });
  EXPECT_EQ(warned, 1);
  EXPECT_TRUE(backend->window_state("main").has_value());
  backend->request_exit_by_system();
  // The loop thread uses `app` by reference and must end before that local is destroyed.
  loop.join();
}

TEST_F(AssembledApp, AnUnknownChannelIsAnsweredWithTheEnvelope) {
  auto r = call("ipc_invoke", json{{"request", {{"channel", "no:such"}}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  // Compared as text, so the order of the keys is checked as well. The call named no payload, and
  // the reply reports it as null.
  EXPECT_EQ(*r,
            R"({"ok":false,"data":null,"error":{"code":"UNKNOWN_IPC_CHANNEL",)"
            R"("message":"The requested IPC channel is not implemented","details":{"channel":"no:such","payload":null}}})");

  // The leading space must come back untrimmed. The details are compared as parsed JSON, where the
  // order of object keys doesn't matter.
  r = call("ipc_invoke", json{{"request", {{"channel", " vpn:start"}, {"payload", {{"b", 1}, {"a", {true}}}}}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(json::parse(*r)["error"]["details"], (json{{"channel", " vpn:start"}, {"payload", {{"a", {true}}, {"b", 1}}}}));

  // The request may also be an array, read by position: channel first, then payload.
  r = call("ipc_invoke", json{{"request", json::array({"vpn:onStatus", 5})}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(json::parse(*r)["error"]["details"], (json{{"channel", "vpn:onStatus"}, {"payload", 5}}));
}

// The command name is matched exactly, including its case, and an unknown one is reported without
// a word about its arguments. For a known command the fault in `request` follows the common
// prefix. An empty array is taken as the positional form, hence length 0 where 2 elements are
// expected.
TEST_F(AssembledApp, TheShellRejectsWhatIsNoDecodableCall) {
  const std::string outer = "invalid args `request` for command `ipc_invoke`: ";
  struct Case {
    const char* command;
    json args;
    std::string rejection;
  } cases[] = {
      {"IPC_INVOKE", json{{"request", {{"channel", "x"}}}}, "Command IPC_INVOKE not found"},
      {"ipc_invoke_", json{{"request", {{"channel", "x"}}}}, "Command ipc_invoke_ not found"},
      {"ipc_invokE", json{{"request", {{"channel", "x"}}}}, "Command ipc_invokE not found"},
      {"ipc_invoke", json::object(), outer + "command ipc_invoke missing required key request"},
      {"ipc_invoke", json{{"request", {{"payload", json::object()}}}}, outer + "missing field `channel`"},
      {"ipc_invoke", json{{"request", {{"channel", 5}}}}, outer + "invalid type: integer `5`, expected a string"},
      {"ipc_invoke", json{{"request", json::array()}},
       outer + "invalid length 0, expected struct IpcInvokeRequest with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r.has_value()) << c.command << " " << c.args.dump() << " -> " << *r;
    EXPECT_EQ(r.error(), c.rejection);
  }
  // Raw bytes have no keys, so the rejection concerns the missing `request` value and carries the
  // same prefix.
  auto bytes = backend_->invoke_async("main", "ipc_invoke", std::vector<std::uint8_t>{1, 2});
  // The bounded wait turns a lost reply into a failure instead of a hang in get().
  ASSERT_EQ(bytes.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = bytes.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            outer + "command ipc_invoke expected a value for key request but the IPC call used a bytes payload");
}

TEST_F(AssembledApp, CallsRunSideBySide) {
  std::vector<std::future<shell::InvokeOutcome>> calls;
  // All sixteen calls are started before the first is awaited. Each has its own channel name, so a
  // reply delivered to the wrong caller would show.
  for (int i = 0; i < 16; ++i) {
    calls.push_back(backend_->invoke_async("main", "ipc_invoke",
                                           json{{"request", {{"channel", "c" + std::to_string(i)}}}}));
  }
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(calls[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = calls[i].get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(json::parse(*r)["error"]["details"]["channel"], "c" + std::to_string(i));
  }
}

TEST_F(AssembledApp, AnExitRequestEndsTheLoop) {
  backend_->request_exit_by_system();
  // The join makes exit_code_ readable here and leaves TearDown nothing to stop.
  loop_.join();
  EXPECT_EQ(exit_code_, 0);
}

// ---- the context thread ----

TEST(ContextThread, RunsOnANamedThreadWithAnEightMebibyteStack) {
  std::string name;
  std::size_t stack = 0;
  std::thread::id id;
  auto context = app::build_context_on_thread([&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    // If the attributes can't be read, `stack` stays 0 and the size check below fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    id = std::this_thread::get_id();
    return shell::build_application_context();
  });
  EXPECT_EQ(name, "generated wevra");  // the system keeps 15 bytes of "generated wevra context creation"
  // A lower bound, since the system may give a thread more stack than was asked for.
  EXPECT_GE(stack, app::kContextThreadStackBytes);
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(context.product_name, "Taloma");
  EXPECT_EQ(context.version, "1.1.0");
  ASSERT_NE(context.window_config("main"), nullptr);
  EXPECT_FALSE(context.window_config("main")->visible);
}

TEST(ContextThreadDeathTest, APanicWhileBuildingEndsTheProcessWith101) {
  // This style runs the test binary afresh for the child instead of only forking, which matters
  // when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void.
  EXPECT_EXIT(app::build_context_on_thread([]() -> shell::Context { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(101), "the generated Wevra `Context` panicked during creation\n");
}

}  // namespace
