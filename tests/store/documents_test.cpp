/*
 * Tests the documents kept on disk: the sealed JSON files for the login and remote configuration
 * caches, and the entries of the secure and credential stores. Test data goes in either through
 * the normal writers or as raw sealed text, which lets damaged and older content reach the
 * readers. The login cache depends on the saved password: without a usable one, reading the cache
 * deletes it. Store values are themselves JSON texts, so a stored string carries its own quotes.
 * Results are checked both through the loading functions and in the files or store snapshots
 * underneath.
 */
#include "store/documents.hpp"

#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "crypto/sealed_file.hpp"
#include "crypto/temp_home.hpp"
#include "support/hostile_json.hpp"

namespace taloma::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DocumentsTest : public testing::TempHomeTest {
 protected:
  fs::path login_cache() const { return data_dir() / "login-cache.json"; }
  fs::path config_cache() const { return data_dir() / "remote-app-config-cache.json"; }

  void seal_plain(const fs::path& p, std::string_view plaintext) {
    // The text is sealed properly, so readers get past the opening step and meet the damage only
    // when they parse.
    ASSERT_TRUE(crypto::seal_and_write_file(p, core::as_bytes(plaintext), "APP_STORE_WRITE_FAILED").has_value());
  }
  // Puts a raw value text straight into a store file, as an older or damaged writer might have.
  void seal_store(const fs::path& p, const json& members) { seal_plain(p, members.dump()); }
  fs::path secure() const { return data_dir() / "secure-store.json"; }
  fs::path credential() const { return data_dir() / "credential-store.json"; }

  void set_password(const json& value) {
    // Goes through the cache and encodes the value, unlike seal_store, which can plant text that
    // is not valid JSON.
    ASSERT_TRUE(store_set_json(cache, CREDENTIAL_STORE, kLoginPasswordKey, value).has_value());
  }
  void write_login_cache(const json& doc) {
    ASSERT_TRUE(write_sealed_json_file(login_cache(), doc, "APP_STORE_WRITE_FAILED").has_value());
  }

  // Shared by the calls of one test. Tests that need to see only what is on disk create a second
  // one.
  StoreCache cache;
};

// The spaces around the e-mail let later tests tell a trimmed result from the raw one.
const json kSession = {{"user", {{"email", "  user@example.com "}}}, {"packagesHash", "h"}};

TEST_F(DocumentsTest, SealedDocumentRoundTripAndMissingFile) {
  // A missing file is a success without a value, so callers can tell "nothing saved" from a failed
  // read.
  auto missing = read_sealed_json_file(config_cache(), "REMOTE_APP_CONFIG_READ_FAILED", "REMOTE_APP_CONFIG_INVALID_JSON");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  json doc = {{"z", 1}, {"a", {{"nested", true}}}};
  ASSERT_TRUE(save_remote_app_config_cache(doc).has_value());
  auto opened = crypto::read_and_open_sealed_file(config_cache(), "X", "Y");
  // Opened beneath the JSON layer to fix the exact text: compact and with sorted keys, so "a"
  // comes before "z" although it was added second.
  EXPECT_EQ(std::string((*opened)->begin(), (*opened)->end()), R"({"a":{"nested":true},"z":1})");
  auto read = read_sealed_json_file(config_cache(), "REMOTE_APP_CONFIG_READ_FAILED", "REMOTE_APP_CONFIG_INVALID_JSON");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, doc);
}

TEST_F(DocumentsTest, DocumentErrorsCarryCallersCodes) {
  // Cut off in the middle of the password. Parser messages often quote the input near the error,
  // so the details are searched for the secret below.
  seal_plain(login_cache(), R"({"user":{"email":"a@b","password":"hunter2)");
  auto invalid = read_sealed_json_file(login_cache(), "APP_STORE_READ_FAILED", "APP_STORE_INVALID_JSON");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().code, "APP_STORE_INVALID_JSON");
  EXPECT_EQ(invalid.error().message, "JSON file is invalid");
  EXPECT_EQ((*invalid.error().details)["path"], login_cache().string());
  EXPECT_EQ(invalid.error().details->dump().find("hunter2"), std::string::npos);

  fs::remove(config_cache());
  // A directory in place of the file exists but cannot be read as one, which gives the read error
  // and not the missing-file result.
  fs::create_directories(config_cache());
  auto unreadable = read_sealed_json_file(config_cache(), "REMOTE_APP_CONFIG_READ_FAILED", "REMOTE_APP_CONFIG_INVALID_JSON");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().code, "REMOTE_APP_CONFIG_READ_FAILED");
  EXPECT_EQ(unreadable.error().message, "Failed to read JSON file");

  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte, so encoding fails. The
  // directory still blocks the path, yet the message names encoding, so that step comes before the
  // write.
  auto bad_write = save_remote_app_config_cache(json{{"k", std::string("\xc3", 1)}});
  ASSERT_FALSE(bad_write.has_value());
  EXPECT_EQ(bad_write.error().code, "REMOTE_APP_CONFIG_WRITE_FAILED");
  EXPECT_EQ(bad_write.error().message, "Failed to encode JSON file");

  // This document encodes well, so the same blocked path now shows up as a write error.
  auto rename_fails = save_remote_app_config_cache(json::object());
  ASSERT_FALSE(rename_fails.has_value());
  EXPECT_EQ(rename_fails.error().code, "REMOTE_APP_CONFIG_WRITE_FAILED");
  EXPECT_EQ(rename_fails.error().message, "Failed to write store");
}

TEST_F(DocumentsTest, DeepStoredDocumentIsInvalidJson) {
  struct Case {
    const char* name;
    std::string plaintext;
  };
  // The depths lie far beyond the limit of 256, where a parser that recurses without a bound could
  // exhaust the stack. Objects, arrays and a mix of both are covered because each kind of nesting
  // has to count.
  const Case cases[] = {
      {"objects 10,000 deep", taloma::testing::nested_objects(10'000)},
      {"objects 1,000,000 deep", taloma::testing::nested_objects(1'000'000)},
      {"arrays 10,000 deep", R"({"user":)" + taloma::testing::nested_arrays(10'000) + "}"},
      {"arrays 1,000,000 deep", taloma::testing::nested_arrays(1'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seal_plain(login_cache(), c.plaintext);
    auto read = read_sealed_json_file(login_cache(), "APP_STORE_READ_FAILED", "APP_STORE_INVALID_JSON");
    ASSERT_FALSE(read.has_value());
    // The reason is the same for 10,000 and 1,000,000 levels and names only the limit, not the
    // depth found.
    EXPECT_EQ(read.error(), core::make_app_error("APP_STORE_INVALID_JSON", "JSON file is invalid",
                                                 json{{"path", login_cache().string()},
                                                      {"reason", "nesting deeper than 256 levels"}}));
  }
}

TEST_F(DocumentsTest, ADocumentTheReaderWouldRefuseIsNotWritten) {
  write_login_cache(json{{"user", "old"}});
  // The raw sealed bytes, so even rewriting the same content would probably show as a change.
  const std::string before = read_text(login_cache());
  struct Case {
    const char* name;
    json document;
    const char* reason;
  };
  // One case just past the nesting limit and one past the size limit: 17 << 20 is 17,825,792
  // bytes, above the 16,777,216 allowed.
  const Case cases[] = {
      {"257 levels", taloma::testing::nested_array_value(257), "nesting deeper than 256 levels"},
      {"17 MiB", json{{"user", std::string(std::size_t{17} << 20, 'a')}}, "text longer than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = write_sealed_json_file(login_cache(), c.document, "APP_STORE_WRITE_FAILED");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), core::make_app_error("APP_STORE_WRITE_FAILED", "Failed to encode JSON file",
                                                    json{{"path", login_cache().string()}, {"reason", c.reason}}));
    // The refusal comes before the file is replaced, so the last good document survives a bad
    // save.
    EXPECT_EQ(read_text(login_cache()), before);
  }
  // The deepest document the reader takes is written and reads back.
  ASSERT_TRUE(
      write_sealed_json_file(login_cache(), taloma::testing::nested_array_value(256), "APP_STORE_WRITE_FAILED"));
  // 256 levels pass and 257 do not, so writer and reader agree on the exact boundary.
  auto read = read_sealed_json_file(login_cache(), "APP_STORE_READ_FAILED", "APP_STORE_INVALID_JSON");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, taloma::testing::nested_array_value(256));
}

TEST_F(DocumentsTest, ConcurrentWritersOfOneDocumentLeaveValidDocument) {
  constexpr int kThreads = 6, kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Failures are counted and checked after the join, which keeps assertions out of the
        // worker threads. `t` is captured by value because the loop goes on changing it.
        if (!save_remote_config_cache_job(json{{"writer", t}, {"round", r}})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto read = read_sealed_json_file(config_cache(), "REMOTE_APP_CONFIG_READ_FAILED", "REMOTE_APP_CONFIG_INVALID_JSON");
  ASSERT_TRUE(read.has_value() && read->has_value());
  // Whichever thread writes last, that write is also its own final one, so the round must be 14.
  // The writer can be any of the six.
  EXPECT_EQ((**read)["round"], kRounds - 1);
  EXPECT_EQ(count_tmp_files(data_dir()), 0);
}

TEST_F(DocumentsTest, SavedPasswordComesBackUnchangedAndBlankIsNone) {
  struct Case {
    json stored;
    std::optional<std::string> expected;
  };
  // Surrounding spaces are part of a password and stay. Text of nothing but spaces, an empty text
  // or a number counts as no password.
  const Case cases[] = {
      {json("  pass word \t"), "  pass word \t"},
      {json("p"), "p"},
      {json("   "), std::nullopt},
      {json(""), std::nullopt},
      {json(42), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    set_password(c.stored);
    auto pw = load_saved_password(cache);
    ASSERT_TRUE(pw.has_value());
    EXPECT_EQ(*pw, c.expected);
    // An unusable but well-formed value is only ignored: its entry stays in the store, unlike the
    // corrupted one in the next test.
    EXPECT_EQ(load_store_snapshot(cache, CREDENTIAL_STORE)->count(std::string(kLoginPasswordKey)), 1u);
  }
  ASSERT_TRUE(forget_saved_password_job(cache).has_value());
  EXPECT_FALSE(load_saved_password(cache)->has_value());
}

TEST_F(DocumentsTest, CorruptedPasswordEntryIsLoggedWithoutItsTextAndRemoved) {
  // The value lacks the inner quotes a stored string needs, so it cannot be parsed as JSON.
  seal_store(credential(), json{{"auth.login.password", "hunter2 not json"}});
  write_login_cache(kSession);
  log::CaptureSink logs;
  auto pw = load_saved_password(cache);
  // Corruption is handled as "no password" and not passed on as an error, so a damaged entry does
  // not block the login.
  ASSERT_TRUE(pw.has_value());
  EXPECT_FALSE(pw->has_value());
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "taloma_wevra_lib::store");
  // Only the start is compared, as the parser's own reason follows it. The next check makes sure
  // that this reason does not quote the stored text.
  EXPECT_TRUE(records[0].text.starts_with("[store] Corrupted credential entry for key=auth.login.password, resetting: "))
      << records[0].text;
  EXPECT_EQ(records[0].text.find("hunter2"), std::string::npos);
  EXPECT_TRUE(load_store_snapshot(cache, CREDENTIAL_STORE)->empty());

  // With the password gone, the next login cache read deletes the cache.
  auto session = read_login_cache(cache);
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(session->has_value());
  EXPECT_FALSE(fs::exists(login_cache()));
}

TEST_F(DocumentsTest, LoginCacheIsReadOnlyWhileAPasswordIsRemembered) {
  ASSERT_TRUE(save_login_job(cache, "user@example.com", " pw ", kSession).has_value());
  auto session = load_login_cache_job(cache);
  ASSERT_TRUE(session.has_value() && session->has_value());
  EXPECT_EQ(**session, kSession);

  // No password entry, or a blank one: the cache is deleted even though it was readable.
  for (const json& credentials : {json::object(), json{{"auth.login.password", "\"   \""}}}) {
    SCOPED_TRACE(credentials.dump());
    // The files are written behind the store's back, so a new cache is used that holds no values
    // from earlier in the test.
    StoreCache fresh;
    write_login_cache(kSession);
    seal_store(credential(), credentials);
    // A leftover key from older storage next to an unrelated one; only the first may disappear
    // with the login cache.
    seal_store(secure(), json{{"auth.login.cache", "{}"}, {"other", "1"}});
    auto none = read_login_cache(fresh);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(fs::exists(login_cache()));
    EXPECT_EQ(*load_store_snapshot(fresh, SECURE_STORE), (StoreValueMap{{"other", "1"}}));
  }
}

TEST_F(DocumentsTest, SaveLoginStoresEverythingInOrderAndStopsAtFirstFailure) {
  // Three older keys that a successful login save clears out of the secure store.
  seal_store(secure(), json{{"auth.session", "1"}, {"auth.credentials", "2"}, {"auth.login.cache", "3"}});
  ASSERT_TRUE(save_login_job(cache, "user@example.com", "  secret ", kSession).has_value());
  auto secure_now = load_store_snapshot(cache, SECURE_STORE);
  // Comparing the whole map shows that the older keys are gone. The inner quotes are there because
  // the value is stored as JSON text.
  EXPECT_EQ(*secure_now, (StoreValueMap{{"auth.login.identity", "\"user@example.com\""}}));
  EXPECT_EQ(**load_saved_password(cache), "  secret ");
  EXPECT_EQ(**read_sealed_json_file(login_cache(), "R", "I"), kSession);

  // Step 3 fails: the e-mail and the password stay stored, the login cache is unchanged.
  std::string cache_before = read_text(login_cache());
  fs::remove(login_cache());
  // A directory with content cannot be replaced by a file, so the third step fails while the two
  // store writes before it go through.
  fs::create_directories(login_cache() / "blocker");
  auto failed = save_login_job(cache, "other@example.com", "pw2", json{{"user", {{"email", "other@example.com"}}}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "APP_STORE_WRITE_FAILED");
  // There is no rollback: after a failed save, callers find the new e-mail and password already in
  // place.
  EXPECT_EQ(**load_login_identity(cache), "other@example.com");
  EXPECT_EQ(**load_saved_password(cache), "pw2");
  EXPECT_TRUE(fs::is_directory(login_cache() / "blocker"));
}

TEST_F(DocumentsTest, LoginIdentityIsTrimmedAndLegacyKeysDropped) {
  // The identity has spaces inside its JSON quotes, and two older keys lie beside it.
  seal_store(secure(), json{{"auth.session", "1"}, {"auth.credentials", "2"}, {"auth.login.identity", "\" a@b \""}});
  auto id = load_login_identity_job(cache);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "a@b");
  // Trimming applies to the returned value only. The load removes the older keys but leaves the
  // stored identity as it was.
  EXPECT_EQ(*load_store_snapshot(cache, SECURE_STORE), (StoreValueMap{{"auth.login.identity", "\" a@b \""}}));

  // A value of the wrong type reads as no identity, and a later save simply replaces it.
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, kLoginIdentityKey, json(7)).has_value());
  EXPECT_FALSE(load_login_identity(cache)->has_value());
  ASSERT_TRUE(save_login_identity_job(cache, "x@y").has_value());
  EXPECT_EQ(**load_login_identity(cache), "x@y");
  ASSERT_TRUE(forget_login_identity_job(cache).has_value());
  EXPECT_FALSE(load_login_identity(cache)->has_value());
  EXPECT_TRUE(load_store_snapshot(cache, SECURE_STORE)->empty());
}

TEST_F(DocumentsTest, SavedCredentialsNeedAPasswordAndFallBackToLoginCacheEmail) {
  write_login_cache(kSession);
  ASSERT_TRUE(save_login_identity(cache, "stored@example.com").has_value());
  EXPECT_FALSE(load_saved_credentials_job(cache)->has_value());  // no password: none whatever is stored

  set_password(json("pw"));
  EXPECT_EQ(**load_saved_credentials_job(cache), "stored@example.com");
  ASSERT_TRUE(forget_login_identity_job(cache).has_value());
  write_login_cache(kSession);
  // With no identity left, the e-mail comes from the login cache, trimmed of the spaces it has in
  // kSession.
  EXPECT_EQ(**load_saved_credentials_job(cache), "user@example.com");
  // A cache of the wrong shape gives no credentials, not an error, even though a password is
  // saved.
  write_login_cache(json{{"user", "not an object"}});
  EXPECT_FALSE(load_saved_credentials_job(cache)->has_value());
  fs::remove(login_cache());
  EXPECT_FALSE(load_saved_credentials_job(cache)->has_value());
}

TEST(LoginCacheEmail, ReadsTrimmedUserEmail) {
  EXPECT_EQ(login_cache_email(json{{"user", {{"email", " a@b "}}}}), "a@b");
  // Blank text, a number, a user that is not an object and a document that is not an object all
  // end as "no e-mail" without throwing.
  EXPECT_FALSE(login_cache_email(json{{"user", {{"email", "  "}}}}));
  EXPECT_FALSE(login_cache_email(json{{"user", {{"email", 5}}}}));
  EXPECT_FALSE(login_cache_email(json{{"user", json::array()}}));
  EXPECT_FALSE(login_cache_email(json::array()));
}

TEST_F(DocumentsTest, AnnouncementCountsReadLenientlyAndMarksSaturate) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // A mix of forms a count may have: text holding a number is parsed, a fraction is cut down (2.9
  // gives 2), and negative, boolean or unreadable values become 0.
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, kClientAnnouncementCountsKey,
                             json{{"str", "7"}, {"neg", -3}, {"bool", true}, {"nan", "abc"}, {"frac", 2.9},
                                  {"max", kMax}, {" dup", 4}, {"dup", 9}, {"  ", 5}})
                  .has_value());
  auto counts = load_announcement_counts_job(cache);
  ASSERT_TRUE(counts.has_value());
  // " dup" and "dup" trim to one id; the later key in byte order ("dup") wins. Blank ids stay.
  EXPECT_EQ(*counts, (AnnouncementCounts{{"", 5}, {"bool", 0}, {"dup", 9}, {"frac", 2}, {"max", kMax},
                                         {"nan", 0}, {"neg", 0}, {"str", 7}}));

  // The stored text "7" is read as a number first, so the mark returns 8.
  EXPECT_EQ(*mark_announcement_shown_job(cache, "str"), 8u);
  // The largest 64-bit value stays where it is; adding one would wrap it to 0 and make the
  // announcement look unseen.
  EXPECT_EQ(*mark_announcement_shown_job(cache, "max"), kMax);
  EXPECT_EQ(*mark_announcement_shown_job(cache, "  fresh "), 1u);
  // A mark rewrites the whole map in its cleaned form: the counts become plain numbers, the ids
  // are trimmed and the blank id that loading still reports is dropped.
  auto stored = store_get_json(cache, kClientAnnouncementCountsKey);
  EXPECT_EQ(**stored, (json{{"bool", 0}, {"dup", 9}, {"fresh", 1}, {"frac", 2}, {"max", kMax}, {"nan", 0},
                            {"neg", 0}, {"str", 8}}));
}

TEST_F(DocumentsTest, BlankAnnouncementIdIsRejectedAndWritesNothing) {
  auto r = mark_announcement_shown_job(cache, " \t ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
  EXPECT_EQ(r.error().message, "announcement id must be a non-empty string");
  EXPECT_FALSE(r.error().details.has_value());
  // The id is checked before any storage work, so not even the data directory has been created.
  EXPECT_FALSE(fs::exists(data_dir()));
  // An array where an object belongs reads as no counts at all.
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, kClientAnnouncementCountsKey, json::array()).has_value());
  EXPECT_TRUE(load_announcement_counts(cache)->empty());
}

TEST_F(DocumentsTest, AnnouncementIdsLongerThanTheBoundAreRejectedAndWriteNothing) {
  struct Case {
    std::string id;
    bool counted;
  };
  // 256 bytes is the last accepted length and 257 the first refused one; the 9 MiB id shows that
  // size alone does not lead to a different error.
  const Case cases[] = {
      {std::string(256, 'a'), true},
      {" " + std::string(256, 'b') + " ", true},  // the bound is on the trimmed id
      {std::string(257, 'c'), false},
      {std::string(std::size_t{9} << 20, 'd'), false},
  };
  for (const auto& c : cases) {
    // Traces the length, since the id itself can be megabytes long.
    SCOPED_TRACE(c.id.size());
    auto before = load_announcement_counts(cache);
    ASSERT_TRUE(before.has_value());
    auto marked = mark_announcement_shown_job(cache, c.id);
    if (c.counted) {
      ASSERT_TRUE(marked.has_value());
      // Each accepted id is new to the store, so its first mark returns 1.
      EXPECT_EQ(*marked, 1u);
      continue;
    }
    ASSERT_FALSE(marked.has_value());
    EXPECT_EQ(marked.error(), core::make_app_error("VALIDATION_ERROR", "announcement id must be at most 256 bytes"));
    // The ids accepted in earlier passes must still be there, with no trace of the refused one.
    EXPECT_EQ(*load_announcement_counts(cache), *before);
  }
}

TEST_F(DocumentsTest, ConcurrentMarksOfDistinctIdsAllCount) {
  constexpr int kThreads = 16, kIdsEach = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIdsEach; ++i) {
        // The ids run from ann-0 to ann-159 without overlap. Every mark changes the same stored
        // map, so two that read it at the same time would lose one of their updates.
        if (!mark_announcement_shown_job(cache, "ann-" + std::to_string(t * kIdsEach + i))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // A new cache has to load from disk, so the count covers what was really saved and not just what
  // the first cache remembers.
  StoreCache restarted;
  auto counts = load_announcement_counts(restarted);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->size(), std::size_t{kThreads * kIdsEach});
  // Written by thread 13 in its pass 7, as 13 * 10 + 7 = 137.
  EXPECT_EQ(counts->at("ann-137"), 1u);
}

TEST_F(DocumentsTest, SecretHistoryIsDistinctTrimmedAndCapped) {
  struct Case {
    json stored;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {json::array({"a", "b", "a", "c", "d", "e"}), {"a", "b", "c", "d"}},
      {json::array({" a ", 1, "", "  ", "a", nullptr, "b"}), {"a", "b"}},
      {json{{"a", "b"}}, {}},
      {json("a"), {}},
  };
  // The first case keeps the first four distinct entries in their order and drops "e". The second
  // trims " a " so that the later "a" is a repeat, and skips blanks, numbers and null. Values that
  // are not arrays give an empty list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    ASSERT_TRUE(store_set_json(cache, SECURE_STORE, kControlApiSecretHistoryKey, c.stored).has_value());
    EXPECT_EQ(*load_secret_history_job(cache), c.expected);
  }
  ASSERT_TRUE(store_remove_keys(cache, SECURE_STORE, {kControlApiSecretHistoryKey}).has_value());
  EXPECT_TRUE(load_control_api_secret_history(cache)->empty());
}

TEST_F(DocumentsTest, ClearLoginCacheDeletesFileAndLegacyKey) {
  write_login_cache(kSession);
  // Written straight to the file, so the store is first loaded by the clearing call itself, which
  // must find and drop this older key.
  seal_store(secure(), json{{"auth.login.cache", "{}"}});
  ASSERT_TRUE(clear_login_cache_job(cache).has_value());
  EXPECT_FALSE(fs::exists(login_cache()));
  EXPECT_TRUE(load_store_snapshot(cache, SECURE_STORE)->empty());
  ASSERT_TRUE(clear_login_cache(cache).has_value());  // nothing there: still success

  // A directory that is not empty cannot be removed like a file, so this is a real deletion
  // failure, in contrast to the missing file just above.
  fs::create_directories(login_cache() / "inner");
  auto r = clear_login_cache(cache);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "APP_STORE_WRITE_FAILED");
  EXPECT_EQ(r.error().message, "Failed to delete file");
}

}  // namespace
}  // namespace taloma::store
