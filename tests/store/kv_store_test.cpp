/*
 * Exercises the sealed key-value store and its JSON text parser in a temporary home directory. A
 * set or update goes through a StoreCache, which keeps the decrypted map in memory, and ends as an
 * encrypted file; the tests look at both ends, the cache through the store functions and the file
 * through its raw text or its decrypted plaintext. A second, fresh StoreCache stands for a
 * restarted process, since it has to load from disk. Comparing raw file text before and after a
 * call shows whether a write happened, because a rewrite takes a new nonce and so changes the
 * text.
 */
#include "store/kv_store.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "crypto/sealed_file.hpp"
#include "crypto/temp_home.hpp"
#include "store/json_text.hpp"
#include "support/hostile_json.hpp"

namespace taloma::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test its own cache and the paths of the two stores. Tests that plant a file by hand
// do so before the cache first loads that store, as later changes on disk would go unseen.
class KvStoreTest : public testing::TempHomeTest {
 protected:
  fs::path secure_path() const { return data_dir() / "secure-store.json"; }
  fs::path credential_path() const { return data_dir() / "credential-store.json"; }

  // Seals a hand-written plaintext as the secure store file.
  void write_plain(const fs::path& p, std::string_view plaintext) {
    // A failed ASSERT leaves this helper but not the calling test, which goes on and fails at its
    // own checks.
    ASSERT_TRUE(crypto::seal_and_write_file(p, core::as_bytes(plaintext), "APP_STORE_WRITE_FAILED").has_value());
  }
  // The plaintext currently on disk.
  std::string plaintext_of(const fs::path& p) {
    auto opened = crypto::read_and_open_sealed_file(p, "APP_STORE_READ_FAILED", "Failed to read store");
    // ASSERT cannot be used in a function that returns a value, so a failed open is recorded here
    // and an empty string goes back to the caller.
    EXPECT_TRUE(opened.has_value() && opened->has_value());
    if (!opened || !*opened) return {};
    return std::string((*opened)->begin(), (*opened)->end());
  }

  StoreCache cache;
};

TEST_F(KvStoreTest, MissingStoreReadsEmptyAndFirstSetCreatesEverything) {
  auto snap = load_store_snapshot(cache, SECURE_STORE);
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE(snap->empty());
  // Reading a missing store leaves the disk alone: the key file appears with the first write.
  EXPECT_FALSE(fs::exists(key_path()));

  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, "user.settings", json{{"b", 1}, {"a", "x"}}).has_value());
  EXPECT_TRUE(fs::exists(key_path()));
  // Each value is stored as JSON text inside a JSON string, hence the escaped quotes. Object keys
  // come out sorted, so b before a in the source becomes a before b on disk.
  EXPECT_EQ(plaintext_of(secure_path()), R"({"user.settings":"{\"a\":\"x\",\"b\":1}"})");
  auto got = store_get_json(cache, "user.settings");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, (json{{"a", "x"}, {"b", 1}}));
  EXPECT_FALSE(store_get_json(cache, "absent")->has_value());
}

TEST_F(KvStoreTest, PlaintextIsObjectOfJsonTextsInByteOrder) {
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, "b.key", json::array({1, "two"})).has_value());
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, "B.key", json("s")).has_value());
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, "a.key", json(nullptr)).has_value());
  // Byte order puts 'B' (0x42) before 'a' (0x61), whatever order the keys were set in. A null
  // value is kept as the text "null" and does not remove its key.
  EXPECT_EQ(plaintext_of(secure_path()), R"({"B.key":"\"s\"","a.key":"null","b.key":"[1,\"two\"]"})");
}

TEST_F(KvStoreTest, OddPlaintextsReadLenientlyAndAreReplacedOnNextWrite) {
  struct Case {
    const char* plaintext;
    StoreValueMap expected;
    const char* after_set;
  };
  // A plaintext that is valid JSON but no object reads as an empty map, a member whose value is no
  // string is dropped, and the last of two equal keys wins. The next set writes back just what was
  // read plus the new key, so the dropped parts are gone from the file.
  const Case cases[] = {
      {"[1,2]", {}, R"({"k":"1"})"},
      {"42", {}, R"({"k":"1"})"},
      {R"({"num":5,"s":"\"v\""})", {{"s", "\"v\""}}, R"({"k":"1","s":"\"v\""})"},
      {R"({"d":"1","d":"2"})", {{"d", "2"}}, R"({"d":"2","k":"1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    // A new cache per case, since a shared one would keep serving the map loaded for the first
    // case.
    StoreCache fresh;
    write_plain(secure_path(), c.plaintext);
    auto snap = load_store_snapshot(fresh, SECURE_STORE);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(*snap, c.expected);
    ASSERT_TRUE(store_set_json(fresh, SECURE_STORE, "k", json(1)).has_value());
    EXPECT_EQ(plaintext_of(secure_path()), c.after_set);
  }
}

TEST_F(KvStoreTest, PlaintextThatIsNoJsonFailsWithReadCodeWithoutQuotingIt) {
  // The raw string ends inside the password value, so the parser runs out of input in the middle
  // of a secret.
  write_plain(credential_path(), R"({"auth.login.password":"hunter2-secret)");
  auto snap = load_store_snapshot(cache, CREDENTIAL_STORE);
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().code, "CREDENTIAL_STORE_READ_FAILED");
  EXPECT_EQ(snap.error().message, "Failed to parse store JSON");
  ASSERT_TRUE(snap.error().details.has_value());
  EXPECT_EQ((*snap.error().details)["path"], credential_path().string());
  // The whole details object is searched, so the secret may not slip in through any of its fields.
  EXPECT_EQ(snap.error().details->dump().find("hunter2"), std::string::npos) << snap.error().details->dump();
  EXPECT_NE((*snap.error().details)["reason"].get<std::string>().find("at byte"), std::string::npos);
}

TEST_F(KvStoreTest, SetRewritesWithFreshNonceEvenWhenValueIsUnchanged) {
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, "k", json(1)).has_value());
  std::string first = read_text(secure_path());
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, "k", json(1)).has_value());
  // Key and plaintext are the same both times, so the difference comes from the nonce.
  EXPECT_NE(read_text(secure_path()), first);
}

TEST_F(KvStoreTest, GetsAreServedFromMemoryAfterFirstLoad) {
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, "k", json("v")).has_value());
  // Changes from outside the process after the first load are not seen.
  fs::remove(secure_path());
  auto got = store_get_json(cache, "k");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, json("v"));
  auto snap = load_store_snapshot(cache, SECURE_STORE);
  snap->clear();  // a snapshot is an independent copy
  EXPECT_EQ(load_store_snapshot(cache, SECURE_STORE)->size(), 1u);
}

TEST_F(KvStoreTest, RemoveRewritesOnlyWhenSomethingWasPresent) {
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, "a", json(1)).has_value());
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, "b", json(2)).has_value());
  std::string before = read_text(secure_path());
  // Neither key is present, so nothing is sealed again and the text stays identical. In the next
  // call one match out of two is enough for a rewrite.
  ASSERT_TRUE(store_remove_keys(cache, SECURE_STORE, {"x", "y"}).has_value());
  EXPECT_EQ(read_text(secure_path()), before);
  ASSERT_TRUE(store_remove_keys(cache, SECURE_STORE, {"x", "a"}).has_value());
  EXPECT_NE(read_text(secure_path()), before);
  EXPECT_EQ(plaintext_of(secure_path()), R"({"b":"2"})");

  // A remove that finds nothing still caches the first read.
  StoreCache fresh;
  ASSERT_TRUE(store_remove_keys(fresh, SECURE_STORE, {"nope"}).has_value());
  fs::remove(secure_path());
  EXPECT_EQ(load_store_snapshot(fresh, SECURE_STORE)->count("b"), 1u);
}

TEST_F(KvStoreTest, InvalidValueTextFailsOnlyForItsKey) {
  // The outer object parses because "{oops" is still a proper string. The value text is parsed
  // when its key is read, which is why the error waits for that get and "good" stays readable.
  write_plain(secure_path(), R"({"bad":"{oops","good":"true"})");
  auto bad = store_get_json(cache, "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "APP_STORE_INVALID_JSON");
  EXPECT_EQ(bad.error().message, "Store value JSON is invalid");
  EXPECT_EQ((*bad.error().details)["key"], "bad");
  EXPECT_EQ(bad.error().details->dump().find("oops"), std::string::npos);
  EXPECT_EQ(**store_get_json(cache, "good"), json(true));
  EXPECT_EQ(load_store_snapshot(cache, SECURE_STORE)->count("bad"), 1u);  // neither removed nor repaired
}

TEST_F(KvStoreTest, UnencodableValueTouchesNothing) {
  // These two bytes are not valid UTF-8. The json object can hold them, but turning it into text
  // fails.
  json value = std::string("\xff\xfe", 2);
  auto r = store_set_json(cache, CREDENTIAL_STORE, "auth.login.password", value);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "CREDENTIAL_STORE_WRITE_FAILED");
  EXPECT_EQ(r.error().message, "Failed to encode credential value");
  EXPECT_EQ((*r.error().details)["key"], "auth.login.password");
  // Encoding comes before any work on disk, so not even the data directory has been created.
  EXPECT_FALSE(fs::exists(data_dir()));

  auto s = store_set_json(cache, SECURE_STORE, "k", value);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "Failed to encode store value");
}

TEST_F(KvStoreTest, FailedWriteKeepsFileAndCacheAtPreviousState) {
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, "k", json("old")).has_value());
  std::string before = read_text(secure_path());
  // Kept so that the second half can put the valid key back and reach the rename step.
  std::string key = read_text(key_path());

  // A broken key fails the seal before anything is written.
  write_text(key_path(), "short");
  // The key file is read again for this write; a key remembered from the first set would let it
  // succeed.
  auto r = store_set_json(cache, SECURE_STORE, "k", json("new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "APP_STORE_KEY_CORRUPTED");
  EXPECT_EQ(read_text(secure_path()), before);
  // The cached map takes the new value after the file is written, not before. Otherwise readers
  // would see "new" until a restart brought "old" back.
  EXPECT_EQ(**store_get_json(cache, "k"), json("old"));
  auto rm = store_remove_keys(cache, SECURE_STORE, {"k"});
  ASSERT_FALSE(rm.has_value());
  EXPECT_EQ(**store_get_json(cache, "k"), json("old"));

  // A failing rename does the same.
  write_text(key_path(), key);
  fs::remove(secure_path());
  // A directory with something in it now sits at the target path, so a file cannot be renamed over
  // it. The cache is already loaded, so the set gets as far as writing.
  fs::create_directories(secure_path() / "blocker");
  auto w = store_set_json(cache, SECURE_STORE, "k", json("new"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().code, "APP_STORE_WRITE_FAILED");
  EXPECT_EQ(w.error().message, "Failed to write store");
  EXPECT_EQ(**store_get_json(cache, "k"), json("old"));
  // The temporary file must be removed when the rename fails, or each failed write would leave one
  // behind.
  EXPECT_EQ(count_tmp_files(data_dir()), 0);
}

// Whatever its reader would refuse is refused on the way in, so an accepted write can never make
// the store unreadable after a restart.
TEST_F(KvStoreTest, WhatTheReaderWouldRefuseIsRefusedAndTouchesNothing) {
  // 9 MiB is 9437184 bytes, below the limit of 16777216. Two such values need at least 18874368
  // bytes, so each passes the check on a single value but both together fail the check on the
  // whole store text.
  const std::string nine_mib(std::size_t{9} << 20, 'a');
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, "user.settings", json{{"secureDns", nine_mib}}).has_value());
  const std::string before = read_text(secure_path());

  struct Case {
    const char* name;
    json value;
    const char* message;
    const char* reason;
  };
  const Case cases[] = {
      // Fits as a value, but not beside the first one in the same file.
      {"second 9 MiB value", json(nine_mib), "Failed to encode store JSON", "text longer than 16777216 bytes"},
      {"17 MiB value", json(std::string(std::size_t{17} << 20, 'b')), "Failed to encode store value",
       "text longer than 16777216 bytes"},
      {"257 levels", taloma::testing::nested_array_value(257), "Failed to encode store value",
       "nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = store_set_json(cache, SECURE_STORE, "auth.login.identity", c.value);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().code, "APP_STORE_WRITE_FAILED");
    EXPECT_EQ(set.error().message, c.message);
    EXPECT_EQ((*set.error().details)["reason"], c.reason);
    // The update callback gets the current value, if there is one, and returns the new one. Its
    // result has to pass the same limits as a value given to a plain set.
    auto updated = store_update_json(cache, SECURE_STORE, "auth.login.identity",
                                     [&](std::optional<json>) -> core::Result<std::optional<json>> { return c.value; });
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().code, "APP_STORE_WRITE_FAILED");
    EXPECT_EQ(read_text(secure_path()), before);
    // The refused value must be missing from the cache as well, or the running process would serve
    // data that a restart loses.
    EXPECT_FALSE(store_get_json(cache, "auth.login.identity")->has_value());
  }
  // Reuses the 257-level case to show that the credential store applies the same limit under its
  // own code and message.
  auto credential = store_set_json(cache, CREDENTIAL_STORE, "auth.login.password", cases[2].value);
  ASSERT_FALSE(credential.has_value());
  EXPECT_EQ(credential.error().code, "CREDENTIAL_STORE_WRITE_FAILED");
  EXPECT_EQ(credential.error().message, "Failed to encode credential value");
  EXPECT_FALSE(fs::exists(credential_path()));

  // 256 levels is what the reader takes, so it is stored and reads back.
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, "deep", taloma::testing::nested_array_value(256)).has_value());
  // An empty cache forces a real read and parse of the large file, which the first cache would
  // answer from memory.
  StoreCache restarted;
  auto settings = store_get_json(restarted, "user.settings");
  ASSERT_TRUE(settings.has_value()) << settings.error().message;
  EXPECT_EQ((**settings)["secureDns"], nine_mib);
  auto deep = store_get_json(restarted, "deep");
  ASSERT_TRUE(deep.has_value()) << deep.error().message;
  EXPECT_EQ(**deep, taloma::testing::nested_array_value(256));
}

TEST_F(KvStoreTest, UpdatesReadChangeAndWriteUnderTheFileLock) {
  // Eight threads adding 1 twenty times each must end at 160. If two of them read the same number
  // before writing, one step would be lost and the total would be lower.
  constexpr int kThreads = 8, kRounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto ok = store_update_json(cache, SECURE_STORE, "count",
                                    [](std::optional<json> current) -> core::Result<std::optional<json>> {
                                      // The first call finds no value and starts at 1; later ones
                                      // add to what they are given.
                                      return json(current ? current->get<int>() + 1 : 1);
                                    });
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  StoreCache restarted;
  EXPECT_EQ(**store_get_json(restarted, "count"), json(kThreads * kRounds));

  // No new value, or a failure, writes nothing.
  const std::string before = read_text(secure_path());
  // An empty optional in a successful result means "leave it as it is", not "delete the key": the
  // file text checked below is unchanged.
  ASSERT_TRUE(store_update_json(cache, SECURE_STORE, "count", [](std::optional<json>) -> core::Result<std::optional<json>> {
                return std::optional<json>{};
              }).has_value());
  // An error from the callback goes back to the caller with its own code and is not wrapped in a
  // store write error.
  auto refused = store_update_json(cache, SECURE_STORE, "count", [](std::optional<json>) -> core::Result<std::optional<json>> {
    return core::app_error("VALIDATION_ERROR", "no");
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "VALIDATION_ERROR");
  EXPECT_EQ(read_text(secure_path()), before);
}

TEST_F(KvStoreTest, UndecryptableStoreStaysFailingAndUntouched) {
  // The envelope is well formed, so it gets as far as decryption: 16 characters give a 12-byte
  // nonce and 22 give 16 bytes, which is a tag with no ciphertext before it.
  write_text(secure_path(), R"({"v":1,"nonce":"AAAAAAAAAAAAAAAA","ct":"AAAAAAAAAAAAAAAAAAAAAA"})");
  std::string before = read_text(secure_path());
  // The second round shows that a failed load is not cached as an empty map. If it were, the next
  // set would succeed and replace a file that might still be recoverable with the right key.
  for (int round = 0; round < 2; ++round) {
    auto set = store_set_json(cache, SECURE_STORE, "k", json(1));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().code, "APP_STORE_DECRYPT_FAILED");
    auto rm = store_remove_keys(cache, SECURE_STORE, {"k"});
    ASSERT_FALSE(rm.has_value());
    EXPECT_EQ(rm.error().code, "APP_STORE_DECRYPT_FAILED");
    EXPECT_EQ(store_get_json(cache, "k").error().code, "APP_STORE_DECRYPT_FAILED");
  }
  EXPECT_EQ(read_text(secure_path()), before);
}

TEST_F(KvStoreTest, StoresHaveIndependentFilesAndEntries) {
  ASSERT_TRUE(store_set_json(cache, CREDENTIAL_STORE, "auth.login.password", json("pw")).has_value());
  EXPECT_TRUE(fs::exists(credential_path()));
  EXPECT_FALSE(fs::exists(secure_path()));
  EXPECT_FALSE(store_get_json(cache, "auth.login.password")->has_value());  // get reads the secure store
  auto a = store_cache_entry(cache, credential_path().string());
  auto b = store_cache_entry(cache, credential_path().string());
  auto c = store_cache_entry(cache, secure_path().string());
  // Entries are found by path, so both lookups must give the same object. With two objects for one
  // file, each would have its own lock and map, and writers could overwrite each other.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
}

TEST_F(KvStoreTest, PoisonedLocksGiveTheLabelledStateError) {
  const json expected_details = json{{"state", "storeCache"}};
  {
    StoreCache poisoned;
    try {
      // The guard is destroyed while the exception unwinds the stack, and that marks the lock as
      // poisoned. Later attempts to lock it then report an error instead of handing out data that
      // may be half changed.
      auto locked = poisoned.entries.lock();
      throw std::runtime_error("panic while holding the cache");
    } catch (const std::runtime_error&) {
    }
    auto r = load_store_snapshot(poisoned, SECURE_STORE);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "WEVRA_BRIDGE_STATE_LOCK_FAILED");
    EXPECT_EQ(r.error().message, "Failed to access Wevra bridge state");
    EXPECT_EQ(r.error().details, expected_details);
  }
  {
    StoreCache one;
    auto entry = store_cache_entry(one, secure_path().string());
    ASSERT_TRUE(entry.has_value());
    try {
      // Here one entry's lock is poisoned and the outer map stays usable, so the failure is
      // limited to one store.
      auto locked = (*entry)->values.lock();
      throw std::runtime_error("panic while holding the entry");
    } catch (const std::runtime_error&) {
    }
    // The three calls run in this order before the loop body starts. Each one fails, so the
    // poisoned state lasts and is not cleared by the first caller that meets it.
    for (auto r : {load_store_snapshot(one, SECURE_STORE).error(),
                   store_set_json(one, SECURE_STORE, "k", json(1)).error(),
                   store_remove_keys(one, SECURE_STORE, {"k"}).error()}) {
      EXPECT_EQ(r.code, "WEVRA_BRIDGE_STATE_LOCK_FAILED");
      EXPECT_EQ(r.details, expected_details);
    }
    EXPECT_FALSE(fs::exists(secure_path()));
    // The other store is unaffected.
    EXPECT_TRUE(load_store_snapshot(one, CREDENTIAL_STORE).has_value());
  }
}

TEST_F(KvStoreTest, ConcurrentWritersOfOneStoreLoseNoKey) {
  constexpr int kThreads = 8, kKeysEach = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are running. The other
    // captures are references, which stay valid as the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeysEach; ++k) {
        if (!store_set_json(cache, SECURE_STORE, fmt::format("t{}.k{}", t, k), json(t * 100 + k))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 10 distinct keys each make 80 entries. A writer that started from an outdated
  // map would drop keys added by others.
  EXPECT_EQ(load_store_snapshot(cache, SECURE_STORE)->size(), std::size_t{kThreads * kKeysEach});
  // The file holds them all too, read by a process-fresh cache.
  StoreCache fresh;
  auto on_disk = load_store_snapshot(fresh, SECURE_STORE);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->size(), std::size_t{kThreads * kKeysEach});
  // The map holds JSON text, not numbers: thread 3 and key 7 give 3 * 100 + 7, stored as "307".
  EXPECT_EQ(on_disk->at("t3.k7"), "307");
  EXPECT_EQ(count_tmp_files(data_dir()), 0);
}

TEST_F(KvStoreTest, DeleteFileIfExists) {
  fs::path p = data_dir() / "login-cache.json";
  // A file that is already gone counts as success, so callers need not check for it first.
  EXPECT_TRUE(delete_file_if_exists(p, "APP_STORE_WRITE_FAILED", "Failed to delete file").has_value());
  write_text(p, "x");
  EXPECT_TRUE(delete_file_if_exists(p, "APP_STORE_WRITE_FAILED", "Failed to delete file").has_value());
  EXPECT_FALSE(fs::exists(p));
  // A directory that is not empty cannot be removed as a single file, which forces the error path.
  fs::create_directories(p / "inner");
  auto r = delete_file_if_exists(p, "APP_STORE_WRITE_FAILED", "Failed to delete file");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "APP_STORE_WRITE_FAILED");
  EXPECT_EQ(r.error().message, "Failed to delete file");
  EXPECT_EQ((*r.error().details)["path"], p.string());
  // The reason text may depend on the platform, so just its type is checked.
  EXPECT_TRUE((*r.error().details)["reason"].is_string());
}

TEST(JsonText, ParseErrorsNamePositionAndKindOnly) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Positions count from 1 and name the byte where parsing stopped, not where the bad token began.
  // In "[1] trailing" the word starts at byte 5, but "tr" still matches "true", so the error falls
  // on the 'a' at byte 7. The lone surrogate is noticed at byte 8, where the closing quote stands
  // instead of a second escape.
  const Case cases[] = {
      {"{\"a\":secret}", "syntax error at byte 6"},
      {"\"pass", "unexpected end of input at byte 6"},
      {"[1] trailing", "syntax error at byte 7"},
      {"\"\\ud800\"", "syntax error at byte 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_json_text(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.reason);
  }
  EXPECT_EQ(*parse_json_text(" {\"a\":[1,2]} "), (json{{"a", {1, 2}}}));
}

}  // namespace
}  // namespace taloma::store
