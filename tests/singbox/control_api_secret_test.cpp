/*
 * Checks that a Control API secret is generated once and then reused, and that the controller
 * address follows an environment variable. The secret tests pass in a byte source that counts its
 * calls, so a repeated generation or a retry after failure shows in the count. Captured log
 * records show what was reported. The address test changes the process environment through a guard
 * that undoes each case before the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "singbox/control_api_secret.hpp"

using namespace taloma;
using namespace taloma::singbox;

namespace {

// Returns true for empty text too, so the caller has to check the length separately.
bool url_safe(const std::string& text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Sets one environment variable for the life of the object and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string because setenv or unsetenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Keeps the caller's pointer, so the name must outlive the object; a string literal does.
  const char* name_;
  // Empty when the variable was unset before, which makes the destructor unset it again instead of
  // leaving an empty value.
  std::optional<std::string> old_;
};

}  // namespace

TEST(ControlApiSecret, ProcessSecretIsOneUrlSafeTextOf43Characters) {
  log::CaptureSink logs;
  const std::string first = control_api_secret();
  // 43 is the length of 32 bytes in unpadded base64: 256 bits at 6 bits a character, rounded up.
  EXPECT_EQ(first.size(), 43u);
  EXPECT_TRUE(url_safe(first)) << first;
  EXPECT_EQ(control_api_secret(), first);
  EXPECT_TRUE(require_control_api_secret());
  EXPECT_FALSE(logs.any_text_contains(first));
}

TEST(ControlApiSecret, ConcurrentFirstCallsGenerateOnce) {
  std::atomic<int> calls{0};
  ControlApiSecret secret([&](std::span<std::uint8_t> out) {
    ++calls;
    // Keeps the generation open long enough for the other threads to arrive and wait on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Mixing in the call count makes a second generation differ: the first byte is 1 on call one
    // and 2 on call two.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + calls.load());
    return std::error_code();
  });
  // Sized before the threads start, so the slots never move and each thread writes its own without
  // a lock.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&] { slot = secret.value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_EQ(seen.front().size(), 43u);
  EXPECT_EQ(seen.front().find('='), std::string::npos);
}

TEST(ControlApiSecret, FailedGenerationLogsOnceAndRefusesStarts) {
  log::CaptureSink logs;
  int calls = 0;
  ControlApiSecret secret([&](std::span<std::uint8_t>) {
    ++calls;
    return std::make_error_code(std::errc::io_error);
  });
  EXPECT_EQ(secret.value(), "");
  // The second call must return the remembered failure; a retry would raise the count checked
  // below to 2.
  EXPECT_EQ(secret.value(), "");
  auto refused = secret.require();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            core::make_app_error("CONTROL_API_SECRET_GENERATION_FAILED",
                                 "Failed to generate a secure Control API secret; refusing to start sing-box without one"));
  EXPECT_EQ(calls, 1);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "taloma_wevra_lib::control_api");
  EXPECT_EQ(records[0].text, "[sing-box] Failed to generate a secure Control API secret: " +
                                 std::make_error_code(std::errc::io_error).message());
}

TEST(ControlApiSecret, ExternalControllerFromTheEnvironment) {
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "127.0.0.1:16756"},
      {"", "127.0.0.1:16756"},
      {"   \t", "127.0.0.1:16756"},
      {" 127.0.0.1:23456 \n", "127.0.0.1:23456"},
      {"\xFF:1", "127.0.0.1:16756"},  // not valid UTF-8: treated as unset
  };
  for (const auto& [value, expected] : cases) {
    // A null value stands for an unset variable and needs its own label, since it can't be printed
    // as text.
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    ScopedEnv env("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", value);
    EXPECT_EQ(clash_api_external_controller(), expected);
  }
}
