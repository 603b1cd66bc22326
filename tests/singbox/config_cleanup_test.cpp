/*
 * Checks how the engine's configuration files are cleaned up: which cached copies expire, what is
 * removed with a session, and which error or log line a failure gives. The fixture puts files into
 * a temporary data folder and dates them against a virtual clock that is installed for the whole
 * test, so ages are exact and do not depend on the real time. The tests then call the cleanup
 * functions and compare the names left in the folder, the captured log records and the returned
 * errors.
 */
#include "singbox/config_cleanup.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "core/log.hpp"
#include "crypto/temp_home.hpp"
#include "rt/clock.hpp"

namespace taloma::singbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kNowMs = 1'800'000'000'000;
constexpr std::int64_t kNowSeconds = kNowMs / 1000;

// Modification time `age_seconds` before the virtual now (negative: in the future).
void set_age(const fs::path& p, std::int64_t age_seconds, long nanoseconds = 0) {
  // The first entry is the access time, the second the modification time; both get the same value.
  // An age of -3600 gives 1,800,003,600 seconds, an hour after the virtual now.
  timespec times[2] = {{kNowSeconds - age_seconds, nanoseconds}, {kNowSeconds - age_seconds, nanoseconds}};
  // A failed ASSERT leaves this helper only; the calling test is marked as failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Returns a set because a directory is listed in no fixed order. The folder must exist, or the
// iterator throws.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class ConfigCleanup : public testing::TempHomeTest {
 protected:
  fs::path engine() const { return data_dir() / "sing-box"; }
  fs::path cache() const { return engine() / "cache"; }
  fs::path running() const { return engine() / "config.json"; }
  // The age is set after the write, since writing would set the modification time to the real now.
  void make(const fs::path& p, std::int64_t age_seconds) {
    write_text(p, "{}");
    set_age(p, age_seconds);
  }

  // Must stay above `scoped_clock`: members are initialised in the order of their declaration, and
  // that one takes this pointer.
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>(kNowMs);
  rt::ScopedClock scoped_clock{clock};
  log::CaptureSink logs;
};

TEST_F(ConfigCleanup, ExpiryKeepsTheFiveNewestCopiesOfLessThanADay) {
  struct File {
    const char* name;
    std::int64_t age_seconds;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::set<std::string> kept;
  };
  // Two rules work together: a copy expires at 86,400 seconds, and of the younger ones five stay.
  // With ages of 1 to 7 seconds the files 6 and 7 go although they are fresh. Future times sort as
  // the newest, so among six of them f6, only 100 seconds ahead, is the one to go. The extension
  // is matched by case, and ".json" alone is a name without an extension.
  const Case cases[] = {
      {"a day is the limit", {{"day.json", 86'400}, {"almost.json", 86'399}}, {"almost.json"}},
      {"seven young copies leave five",
       {{"1.json", 1}, {"2.json", 2}, {"3.json", 3}, {"4.json", 4}, {"5.json", 5}, {"6.json", 6}, {"7.json", 7}},
       {"1.json", "2.json", "3.json", "4.json", "5.json"}},
      {"the future counts as young among the five newest",
       {{"future.json", -3600}, {"old.json", 90'000}},
       {"future.json"}},
      {"and goes beyond them",
       {{"f1.json", -600},
        {"f2.json", -500},
        {"f3.json", -400},
        {"f4.json", -300},
        {"f5.json", -200},
        {"f6.json", -100}},
       {"f1.json", "f2.json", "f3.json", "f4.json", "f5.json"}},
      {"other names are never touched",
       {{"a.JSON", 90'000},
        {".json", 90'000},
        {"a.json.tmp", 90'000},
        {"a.txt", 90'000},
        {"cache.db", 90'000},
        {"old.json", 90'000}},
       {"a.JSON", ".json", "a.json.tmp", "a.txt", "cache.db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the case before has left, which would otherwise count among its five newest.
    fs::remove_all(cache(), ec);
    for (const auto& f : c.files) make(cache() / f.name, f.age_seconds);
    cleanup_expired_configs(cache());
    EXPECT_EQ(names_in(cache()), c.kept);
  }
  // Covers all the cases above: an ordinary deletion leaves no log record.
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(ConfigCleanup, ExpiryLogsWhatItCannotDeleteAndIgnoresAMissingFolder) {
  cleanup_expired_configs(cache());
  EXPECT_TRUE(logs.records().empty());

  // A folder with the right name is a candidate, but it is deleted only as a file.
  fs::create_directories(cache() / "stuck.json");
  // Nothing may be put into the folder after this, as a new entry would renew its modification
  // time.
  set_age(cache() / "stuck.json", 90'000);
  make(cache() / "old.json", 90'000);
  cleanup_expired_configs(cache());
  // The failure on the folder does not save the expired file beside it.
  EXPECT_EQ(names_in(cache()), (std::set<std::string>{"stuck.json"}));
  EXPECT_EQ(logs.count_containing("[sing-box] Failed to remove expired config " + (cache() / "stuck.json").string() +
                                  ": " + std::error_code(EISDIR, std::generic_category()).message()),
            1u);
}

// The limit is inclusive and exact to the millisecond. A file whose time is unknown counts as
// young, so it is not deleted on a guess.
TEST_F(ConfigCleanup, AgeTest) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const FileTime now{milliseconds(kNowMs)};
  struct Case {
    const char* name;
    std::optional<FileTime> modified;
    bool old;
  };
  const Case cases[] = {
      {"no time", std::nullopt, false},
      {"exactly a day", now - seconds(86'400), true},
      {"a millisecond short", now - seconds(86'400) + milliseconds(1), false},
      {"two days", now - seconds(2 * 86'400), true},
      {"the future", now + seconds(5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_older_than_one_day(c.modified), c.old) << c.name;
}

TEST_F(ConfigCleanup, RemovalWithAndWithoutTheRunningConfiguration) {
  make(running(), 0);
  make(cache() / "runtime-sid-1-other-local-on-off-off-v2.json", 0);
  make(cache() / "cache.db", 0);

  // With false the cache folder goes as a whole, files of other kinds included, and the running
  // configuration stays.
  ASSERT_TRUE(remove_session_config(false).has_value());
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_TRUE(fs::exists(running()));

  make(cache() / "cache.db", 0);
  // The job takes no argument and removes the running configuration too, but leaves the engine
  // folder itself.
  ASSERT_TRUE(remove_session_config_job().has_value());
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_FALSE(fs::exists(running()));
  EXPECT_TRUE(fs::exists(engine()));

  // Nothing left to remove, and no data folder at all.
  EXPECT_TRUE(remove_session_config(true).has_value());
  // Removal has reached its goal when there is nothing to remove, so missing paths are a success
  // at whatever level they are missing.
  fs::remove_all(data_dir());
  EXPECT_TRUE(remove_session_config(true).has_value());
}

TEST_F(ConfigCleanup, WhenBothRemovalsFailTheRunningConfigurationIsReported) {
  // A file in place of the engine folder: neither path below it can be removed.
  write_text(engine(), "not a folder");
  // Both removals fail with ENOTDIR here, but one error is returned, and it names the running
  // configuration's path and not the cache folder's.
  auto removed = remove_session_config(true);
  ASSERT_FALSE(removed.has_value());
  const auto not_a_folder = std::error_code(ENOTDIR, std::generic_category()).message();
  EXPECT_EQ(removed.error(),
            core::make_app_error("RUNTIME_CONFIG_CLEANUP_FAILED", "Unable to remove session configuration",
                                 json{{"path", running().string()}, {"reason", not_a_folder}}));
  // Without the running configuration, the cache folder's failure is the one.
  EXPECT_EQ((*remove_session_config(false).error().details)["path"], cache().string());
}

// An empty error code stands for success and gives no error. Otherwise the details hold the reason
// without a path, unlike the session removal's error above.
TEST(ExpiredConfigCleanupError, NamesTheReasonOnly) {
  EXPECT_FALSE(expired_config_cleanup_error({}).has_value());
  auto error = expired_config_cleanup_error(std::error_code(EACCES, std::generic_category()));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, core::make_app_error("RUNTIME_CONFIG_CLEANUP_FAILED", "Unable to remove expired configuration",
                                         json{{"reason", std::error_code(EACCES, std::generic_category()).message()}}));
}

}  // namespace
}  // namespace taloma::singbox
