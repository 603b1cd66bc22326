/*
 * Tests the storing of small documents in sealed files: a 32-byte key file is created on first
 * need, the plaintext is encrypted with AES-256-GCM under a fresh nonce, and the JSON envelope is
 * written to a temporary sibling that is renamed over the target. Opening runs the other way and
 * tells a missing file, a read failure, a key problem and a failed decryption apart. Most tests
 * work in a temporary home, and many also check what must stay untouched on disk after a failure.
 */
#include "crypto/sealed_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "crypto/app_data.hpp"
#include "crypto/temp_home.hpp"
#include "support/unprivileged.hpp"

namespace taloma::crypto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixture with one target file inside the temporary data folder, next to the key file. Both
// wrappers pass fixed error codes, so tests that need another caller's code call the underlying
// functions directly.
class SealedFileTest : public testing::TempHomeTest {
 protected:
  fs::path target() const { return data_dir() / "secure-store.json"; }

  core::Status seal(std::string_view plaintext) {
    return seal_and_write_file(target(), core::as_bytes(plaintext), "APP_STORE_WRITE_FAILED");
  }
  // The result has two layers: an error means that the file could not be read or opened, while
  // success with an empty optional means that there is no file.
  core::Result<std::optional<core::Bytes>> open() {
    return read_and_open_sealed_file(target(), "APP_STORE_READ_FAILED", "Failed to read store");
  }
  static std::string text_of(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

  // An envelope for `plaintext` under the current key, built by hand so tests can bend it.
  std::pair<std::string, std::string> parts(std::string_view plaintext) {
    // This creates the key file if there is none, so envelopes built from these parts open under
    // the key that later calls load. The nonce comes first in the returned pair. The checks are
    // the non-fatal kind because fatal ones cannot be used in a function that returns a value.
    auto key = load_or_create_store_key();
    EXPECT_TRUE(key.has_value());
    Nonce nonce{};
    EXPECT_TRUE(fill_random_bytes(nonce).has_value());
    auto ct = aes_256_gcm_seal(*key, nonce, core::as_bytes(plaintext));
    return {core::base64url_encode(nonce), core::base64url_encode(*ct)};
  }
};

TEST_F(SealedFileTest, AppDataFolderFollowsHomeAndFallsBackToPasswordDatabase) {
  auto dir = resolve_app_data_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, data_dir());
  EXPECT_EQ(*app_data_path("secure-store.json"), data_dir() / "secure-store.json");
  EXPECT_FALSE(fs::exists(data_dir()));  // resolving creates nothing

  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset. The fallback path ends in the same application folder but must
  // not lie under the temporary home.
  auto fallback = resolve_app_data_dir();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_NE(fallback->string().find("Library/Application Support/com.taloma.desktop"), std::string::npos);
  EXPECT_NE(*fallback, data_dir());
}

TEST_F(SealedFileTest, SealIntoEmptyFolderCreatesKeyAndTargetAndRoundTrips) {
  ASSERT_TRUE(seal(R"({"a":"1"})").has_value());
  ASSERT_TRUE(fs::exists(key_path()));
  EXPECT_EQ(fs::file_size(key_path()), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  // Only the owner may read or write the key, whatever mode the process would give new files by
  // default.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string written = read_text(target());
  // The pattern fixes the stored form: no white space, the members in this order, and unpadded
  // base64url. A nonce of 12 bytes takes exactly 16 characters.
  EXPECT_TRUE(std::regex_match(written, std::regex(R"(^\{"v":1,"nonce":"[A-Za-z0-9_-]{16}","ct":"[A-Za-z0-9_-]+"\}$)")))
      << written;
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ(text_of(**opened), R"({"a":"1"})");
  EXPECT_EQ(count_tmp_files(data_dir()), 0);

  // The key is read again, never regenerated.
  std::string key_before = read_text(key_path());
  ASSERT_TRUE(seal("second").has_value());
  EXPECT_EQ(read_text(key_path()), key_before);
}

TEST_F(SealedFileTest, EmptyPlaintextHasTagOnlyCiphertextAndNoncesAreFresh) {
  ASSERT_TRUE(seal("").has_value());
  auto env = parse_envelope(read_text(target()));
  ASSERT_TRUE(env.has_value());
  // With no plaintext, just the 16-byte tag remains, and its 128 bits need 22 characters of six
  // bits each.
  EXPECT_EQ(env->ct.size(), 22u);
  EXPECT_EQ(env->nonce.size(), 16u);
  auto opened = open();
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  EXPECT_TRUE((*opened)->empty());

  ASSERT_TRUE(seal("same").has_value());
  std::string first = read_text(target());
  ASSERT_TRUE(seal("same").has_value());
  // Sealing the same text twice must give different files. Under GCM, a nonce used again with the
  // same key exposes relations between plaintexts and breaks the authentication.
  EXPECT_NE(read_text(target()), first);
}

TEST_F(SealedFileTest, OpeningMissingFileGivesNothingAndCreatesNoKey) {
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->has_value());
  // The target is looked at before the key, so a first start that merely reads leaves no key
  // behind.
  EXPECT_FALSE(fs::exists(key_path()));
}

TEST_F(SealedFileTest, KeyOfWrongLengthIsReportedAndNeverReplaced) {
  // An empty key file counts as corrupted, not as absent. Writing a new key over a damaged one
  // would make everything sealed under the old key unreadable for good.
  for (std::size_t len : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    SCOPED_TRACE(len);
    std::string bad(len, 'k');
    write_text(key_path(), bad);
    write_text(target(), "untouched");
    log::CaptureSink logs;
    // Each round seals once and opens once, and both log the key problem, which makes four
    // records. The target is no envelope, yet opening reports the key, so the key is checked
    // before the content is judged.
    for (int round = 0; round < 2; ++round) {
      auto sealed = seal("x");
      ASSERT_FALSE(sealed.has_value());
      EXPECT_EQ(sealed.error().code, "APP_STORE_KEY_CORRUPTED");
      EXPECT_EQ(sealed.error().message, "Store key file is corrupted");
      EXPECT_EQ(sealed.error().details, (json{{"length", len}, {"path", key_path().string()}}));
      auto opened = open();
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().code, "APP_STORE_KEY_CORRUPTED");
    }
    EXPECT_EQ(read_text(key_path()), bad);
    EXPECT_EQ(read_text(target()), "untouched");
    EXPECT_EQ(logs.count_containing(fmt::format(
                  "[crypto] Store key file has unexpected length ({} bytes, expected 32); refusing to regenerate "
                  "automatically",
                  len)),
              4u);
  }
}

TEST_F(SealedFileTest, UnreadableKeyIsReportedAndNotRecreated) {
  // A folder in the key's place cannot be read, whoever runs the test.
  fs::create_directories(key_path());
  log::CaptureSink logs;
  auto key = load_or_create_store_key();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().code, "APP_STORE_KEY_READ_FAILED");
  EXPECT_EQ(key.error().message, "Failed to read store key file");
  ASSERT_TRUE(key.error().details.has_value());
  EXPECT_EQ((*key.error().details)["path"], key_path().string());
  // The reason is checked for its type alone, as its wording comes from the system.
  EXPECT_TRUE((*key.error().details)["reason"].is_string());
  EXPECT_TRUE(logs.any_text_contains("[crypto] Failed to read store key file: "));
  EXPECT_TRUE(fs::is_directory(key_path()));
  // Without a usable key, sealing must stop before it writes anything to the target.
  EXPECT_FALSE(seal("x").has_value());
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(SealedFileTest, LooseKeyPermissionsAreTightenedOnUse) {
  write_text(key_path(), std::string(32, 'k'));
  // The mode is set explicitly so that the test starts from a loose one whatever the umask is.
  ASSERT_EQ(::chmod(key_path().c_str(), 0644), 0);
  ASSERT_TRUE(load_or_create_store_key().has_value());
  struct stat st {};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SealedFileTest, StrictOpeningRejectsEveryBentEnvelope) {
  auto [nonce, ct] = parts("secret");
  auto [empty_nonce, empty_ct] = parts("");
  std::string nonce16 = core::base64url_encode(core::Bytes(16, 7));
  std::string nonce11 = core::base64url_encode(core::Bytes(11, 7));
  std::string tampered = ct;
  // The replacement is another letter of the same alphabet, in the middle of the text, so the
  // base64 still decodes and the authentication tag has to catch the change.
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  // One byte less than the 16-byte tag.
  std::string short_ct = core::base64url_encode(core::Bytes(15, 1));
  // The version is inserted as raw JSON, so a case can choose its type as well as its value: 1.0
  // gives a float and "\"1\"" a string. Doubled braces are how fmt writes a literal brace.
  auto env = [](std::string_view v, std::string_view n, std::string_view c) {
    return fmt::format(R"({{"v":{},"nonce":"{}","ct":"{}"}})", v, n, c);
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Extra members are allowed, but not one nested 300 levels deep. A repeated "v" is refused even
  // when both values agree, so the meaning of an envelope never depends on which duplicate a
  // parser keeps.
  const Case cases[] = {
      {"version 2", env("2", nonce, ct)},
      {"version 256", env("256", nonce, ct)},
      {"version 1.0", env("1.0", nonce, ct)},
      {"version -1", env("-1", nonce, ct)},
      {"version as string", env("\"1\"", nonce, ct)},
      {"nonce of 16 bytes", env("1", nonce16, ct)},
      {"nonce of 11 bytes", env("1", nonce11, ct)},
      {"nested too deep", fmt::format(R"({{"v":1,"nonce":"{}","ct":"{}","x":{}}})", nonce, ct,
                                      std::string(300, '[') + std::string(300, ']'))},
      {"padded nonce", env("1", nonce + "==", ct)},
      {"standard alphabet", env("1", nonce, ct + "+")},
      {"bad base64", env("1", nonce, "!!!!")},
      {"ciphertext shorter than tag", env("1", nonce, short_ct)},
      {"tampered ciphertext", env("1", nonce, tampered)},
      {"text after the object", env("1", nonce, ct) + "x"},
      {"second object after it", env("1", nonce, ct) + "{}"},
      {"byte order mark before it", "\xEF\xBB\xBF" + env("1", nonce, ct)},
      {"missing ct", fmt::format(R"({{"v":1,"nonce":"{}"}})", nonce)},
      {"repeated v", fmt::format(R"({{"v":1,"v":1,"nonce":"{}","ct":"{}"}})", nonce, ct)},
      {"nonce not a string", fmt::format(R"({{"v":1,"nonce":12,"ct":"{}"}})", ct)},
      {"root is an array", "[1]"},
      {"plaintext file", "secret"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(target(), c.text);
    log::CaptureSink logs;
    auto opened = open();
    ASSERT_FALSE(opened.has_value());
    // Every case gives the same code and message without details, so callers cannot tell a
    // malformed envelope from a failed tag; the failure is also logged once.
    EXPECT_EQ(opened.error().code, "APP_STORE_DECRYPT_FAILED");
    EXPECT_EQ(opened.error().message, "Failed to decrypt store data");
    EXPECT_FALSE(opened.error().details.has_value());
    EXPECT_EQ(logs.count_containing(
                  "[crypto] Failed to decrypt sealed store data (corrupted, tampered, or key mismatch)"),
              1u);
    // A file that fails to open is left as it was, so it can still be opened if the right key
    // comes back.
    EXPECT_EQ(read_text(target()), c.text);
  }

  // Accepted variations: an extra member, white space around the object, a nested "v".
  const std::string accepted[] = {
      fmt::format(R"({{"v":1,"extra":{{"v":2}},"nonce":"{}","ct":"{}"}})", nonce, ct),
      fmt::format(" \n{{ \"ct\" : \"{}\", \"nonce\":\"{}\", \"v\": 1 }}\n ", ct, nonce),
  };
  // The inner "v" belongs to a nested object, so it neither repeats nor overrides the one at the
  // root.
  for (const auto& text : accepted) {
    SCOPED_TRACE(text);
    write_text(target(), text);
    auto opened = open();
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ(text_of(**opened), "secret");
  }
  // A sealed empty text opens as a present but empty value, which differs from the empty optional
  // of a missing file.
  write_text(target(), env("1", empty_nonce, empty_ct));
  auto empty = open();
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

TEST_F(SealedFileTest, FileSealedUnderAnotherKeyStaysUndecryptable) {
  ASSERT_TRUE(seal("secret").has_value());
  std::string sealed = read_text(target());
  fs::remove(key_path());  // a lost key is recreated on open, and the old file then fails
  // The first round creates the new key and the second finds it in place; the outcome must be the
  // same both times.
  for (int round = 0; round < 2; ++round) {
    auto opened = open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, "APP_STORE_DECRYPT_FAILED");
  }
  EXPECT_TRUE(fs::exists(key_path()));
  EXPECT_EQ(read_text(target()), sealed);
}

TEST_F(SealedFileTest, UnreadableSealedFileGivesCallersReadCode) {
  fs::create_directories(target());
  // The code and the message of a read failure are the caller's own, so each store can report
  // under its own name.
  auto opened = read_and_open_sealed_file(target(), "CREDENTIAL_STORE_READ_FAILED", "Failed to read store");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, "CREDENTIAL_STORE_READ_FAILED");
  EXPECT_EQ(opened.error().message, "Failed to read store");
  EXPECT_EQ((*opened.error().details)["path"], target().string());
  EXPECT_TRUE((*opened.error().details)["reason"].is_string());
  // Reading failed before the key was needed, so none was created.
  EXPECT_FALSE(fs::exists(key_path()));
}

TEST_F(SealedFileTest, FailedRenameRemovesTemporaryAndLeavesTarget) {
  // A non-empty folder in the target's place makes the final rename fail.
  fs::create_directories(target());
  write_text(target() / "keep", "kept");
  auto sealed = seal("x");
  // The key and the temporary file can both be written here; just the last step fails, which makes
  // the count of leftovers below meaningful.
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().code, "APP_STORE_WRITE_FAILED");
  EXPECT_EQ(sealed.error().message, "Failed to write store");
  EXPECT_EQ((*sealed.error().details)["path"], target().string());
  EXPECT_TRUE((*sealed.error().details)["reason"].is_string());
  EXPECT_EQ(read_text(target() / "keep"), "kept");
  EXPECT_EQ(count_tmp_files(data_dir()), 0);
}

TEST_F(SealedFileTest, UnwritableParentOrNoParentFailsWithCallersCode) {
  // The parent folder cannot be created because a file stands where a folder should be.
  write_text(data_dir() / "blocker", "file");
  auto nested = seal_and_write_file(data_dir() / "blocker" / "doc.json", core::as_bytes("x"), "REMOTE_APP_CONFIG_WRITE_FAILED");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().code, "REMOTE_APP_CONFIG_WRITE_FAILED");
  EXPECT_EQ(nested.error().message, "Failed to write store");
  EXPECT_EQ(read_text(data_dir() / "blocker"), "file");

  // A bare file name has an empty parent path. It is refused with its own message instead of being
  // written to the working directory.
  auto bare = seal_and_write_file("doc.json", core::as_bytes("x"), "CREDENTIAL_STORE_WRITE_FAILED");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().code, "CREDENTIAL_STORE_WRITE_FAILED");
  EXPECT_EQ(bare.error().message, "Store path has no parent directory");
  EXPECT_EQ(bare.error().details, (json{{"path", "doc.json"}}));
}

TEST_F(SealedFileTest, UnwritableFolderLeavesOldContent) {
  // Permission bits do not stop root, so the body has to run without privileges.
  test::run_unprivileged(home_, [&] {
    // The first seal must come while the folder is still writable, since it creates both the key
    // and the old content.
    ASSERT_TRUE(seal("old").has_value());
    // Mode 0500 still allows files in the folder to be read but no entry to be created, so the new
    // temporary file cannot be made.
    ASSERT_EQ(::chmod(data_dir().c_str(), 0500), 0);
    // The mode is restored before the result is asserted, because a fatal assertion returns at
    // once and would leave the folder locked.
    auto sealed = seal("new");
    ::chmod(data_dir().c_str(), 0700);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().message, "Failed to write store");
    EXPECT_EQ(text_of(**open()), "old");
    EXPECT_EQ(count_tmp_files(data_dir()), 0);
  });
}

TEST(TemporarySibling, ReplacesExtensionAndNeverRepeats) {
  fs::path a = temporary_sibling("/d/secure-store.json");
  fs::path b = temporary_sibling("/d/secure-store.json");
  EXPECT_NE(a, b);
  // The temporary file lies in the target's own folder, which keeps the final rename within one
  // file system; across file systems a rename fails.
  EXPECT_EQ(a.parent_path(), "/d");
  EXPECT_TRUE(std::regex_match(a.filename().string(), std::regex(R"(^secure-store\.[0-9]+-[0-9]+-[0-9]+\.tmp$)")))
      << a;
  EXPECT_TRUE(std::regex_match(temporary_sibling("/d/plain").filename().string(),
                               std::regex(R"(^plain\.[0-9]+-[0-9]+-[0-9]+\.tmp$)")));
}

TEST_F(SealedFileTest, ConcurrentWritersOfOneTargetLeaveOneWholeEnvelope) {
  constexpr int kThreads = 8, kRounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Failures are
    // counted in an atomic and checked after the join.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (!seal(fmt::format("writer-{}-{}", t, r)).has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto opened = open();
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  // A thread finishes one write before it starts the next, so the last rename of all must be the
  // final round of some thread. Rounds run from 0 to 19, hence the 19, while the writer can be any
  // of the eight.
  EXPECT_TRUE(std::regex_match(text_of(**opened), std::regex(R"(^writer-[0-9]+-19$)")));
  EXPECT_EQ(count_tmp_files(data_dir()), 0);
}

// Processes starting together on a fresh folder end up with one key: a key written by one of
// them is never replaced by another's, and no temporary file is left behind.
TEST_F(SealedFileTest, ProcessesCreatingTheKeyAtOnceAgreeOnOne) {
  constexpr int kProcesses = 8;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto key = load_or_create_store_key();
      // A failed child sends 64 dashes, the length of a 32-byte key in hex, so the total size
      // still fits and the comparison of lines shows the failure.
      std::string line = key ? core::hex_lower(*key) : std::string(64, '-');
      line += '\n';
      // Each line goes out in a single write of 65 bytes. POSIX keeps pipe writes of up to 512
      // bytes whole, so lines from different children cannot mix.
      const bool written = ::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::_exit(written ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);
  std::string all;
  char buf[512];
  // The loop ends when every write end is closed, which is why the parent has to close its own
  // copy first; otherwise it would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The key now on disk must be the one that each child reported, not merely one they share.
  auto key = load_or_create_store_key();
  ASSERT_TRUE(key.has_value());
  const std::string expected = core::hex_lower(*key) + "\n";
  ASSERT_EQ(all.size(), expected.size() * kProcesses);
  for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(all.substr(i * expected.size(), expected.size()), expected);
  EXPECT_EQ(count_tmp_files(data_dir()), 0);
}

TEST_F(SealedFileTest, OnlyOldTemporarySiblingsAreRemoved) {
  fs::create_directories(data_dir());
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  struct Case {
    const char* name;
    bool old;
    bool removed;
  };
  // A file is removed when it is older than the limit and its name ends in three groups of digits
  // before ".tmp". An old "notes.tmp" or a group such as "17x" does not qualify and stays.
  const Case cases[] = {
      {"secure-store.1700000000000-41-0.tmp", true, true},
      {".store.1700000000000-41-1.tmp", true, true},
      {"secure-store.1700000000000-41-2.tmp", false, false},
      {"notes.tmp", true, false},
      {"secure-store.17x-41-0.tmp", true, false},
      {"secure-store.json", true, false},
  };
  for (const auto& c : cases) {
    write_text(data_dir() / c.name, "x");
    // The time is set after the write, since writing would renew it. Old files get 25 hours
    // against a limit of 24.
    if (c.old) fs::last_write_time(data_dir() / c.name, old);
  }
  // The fallback of 99 makes an error fail the comparison instead of passing for a count.
  EXPECT_EQ(remove_stale_temporaries(data_dir(), std::chrono::hours(24)).value_or(99), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(data_dir() / c.name), !c.removed) << c.name;
  EXPECT_EQ(remove_stale_temporaries(data_dir() / "missing", std::chrono::hours(24)).value_or(99), 0u);
  // A data folder that is a file cannot be listed: an error, never an exception.
  write_text(data_dir() / "not-a-folder", "x");
  auto unlisted = remove_stale_temporaries(data_dir() / "not-a-folder", std::chrono::hours(24));
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().code, "APP_STORE_READ_FAILED");
}

TEST(AesGcm, MatchesKnownAnswer) {
  // NIST GCM test case 13/14 (zero key, zero nonce): empty plaintext tag, and one zero block.
  StoreKey key{};
  Nonce nonce{};
  auto empty = aes_256_gcm_seal(key, nonce, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(core::hex_lower(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  core::Bytes block(16, 0);
  auto one = aes_256_gcm_seal(key, nonce, block);
  ASSERT_TRUE(one.has_value());
  // The first 32 digits are the encrypted block and the last 32 the tag. Stored files rely on this
  // order, and opening takes both parts as one buffer.
  EXPECT_EQ(core::hex_lower(*one), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(*aes_256_gcm_open(key, nonce, *one), block);
}

}  // namespace
}  // namespace taloma::crypto
