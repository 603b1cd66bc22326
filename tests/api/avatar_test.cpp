/*
 * Checks the way from a page's e-mail and size to a picture: both values are normalised, the URL
 * and the cache file name are derived from the results, and the picture comes from a fresh cache
 * file or a download. The value functions are tested alone, the cache and the whole fetch in a
 * temporary home, with a loopback HTTPS server for the downloads. A fetch may answer before its
 * cache file is written, so the tests that need the file poll for it.
 */
#include "api/avatar.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/json_util.hpp"
#include "runtime_config/config_fixture.hpp"
#include "runtime_config/runtime_config.hpp"

namespace taloma::api {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A literal's length is taken up to its terminator, so test bytes passed this way must not contain
// a zero byte.
core::Bytes bytes_of(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

TEST(AvatarValues, EmailIsTrimmedAndFullyLowerCased) {
  const json cases[] = {json("  Some.One+Tag@Example.COM \t"), json("ÄÖÜ@EXAMPLE.DE"), json("İ@x")};
  EXPECT_EQ(avatar_email_value(&cases[0]), "some.one+tag@example.com");
  EXPECT_EQ(avatar_email_value(&cases[1]), "äöü@example.de");
  EXPECT_EQ(avatar_email_value(&cases[2]), "i\xCC\x87@x");  // the full mapping: i + combining dot
  // Null, blank, empty and non-text values all count as no e-mail, the same as the null pointer
  // below, which stands for a missing field.
  const json none[] = {json(nullptr), json("   "), json(""), json(3)};
  for (const auto& v : none) EXPECT_FALSE(avatar_email_value(&v)) << v.dump();
  EXPECT_FALSE(avatar_email_value(nullptr));
}

TEST(AvatarValues, SizeIsFlooredAndClamped) {
  // Fractions are dropped and the result held within 32 to 1024: 100.7 gives 100, 31.9 gives 32
  // through the lower bound, and 1024.9 gives 1024. The 1e300 row is beyond any integer type and
  // must still end at the upper bound.
  const std::pair<json, std::uint32_t> cases[] = {
      {json(10), 32},   {json(31.9), 32},  {json(32.5), 32},    {json(100.7), 100}, {json(199.9), 199},
      {json(5000), 1024}, {json(1024.9), 1024}, {json(-7), 32}, {json(1e300), 1024}, {json(200), 200}};
  for (const auto& [v, want] : cases) EXPECT_EQ(avatar_size_value(&v), want) << v.dump();
  EXPECT_EQ(avatar_size_value(nullptr), 200u);
}

TEST(AvatarValues, UrlAndFileNameShareTheEffectiveValues) {
  // Form encoding: the plus sign becomes %2B because a bare plus stands for the space, and the at
  // sign becomes %40.
  EXPECT_EQ(avatar_url("https://a.example/x", "a+b c@d.e", 64), "https://a.example/x?email=a%2Bb+c%40d.e&s=64");
  EXPECT_EQ(md5_hex("a@b.c"), "5d60d4e28066df254d5452f92c910092");
  EXPECT_EQ(avatar_cache_file_name("a@b.c", 200), "v2_5d60d4e28066df254d5452f92c910092_200.img");
  // Normalising first is what lets one user written in two ways share a cache file; the name
  // itself is a hash and would differ for each spelling.
  const json upper(" A@B.C "), lower("a@b.c");
  EXPECT_EQ(avatar_cache_file_name(*avatar_email_value(&upper), 200),
            avatar_cache_file_name(*avatar_email_value(&lower), 200));
}

TEST(AvatarDataUrl, ContentTypeOrSniffedType) {
  const auto png = bytes_of("\x89PNG\r\n");
  const auto jpeg = bytes_of("\xFF\xD8\xFF\xE0");
  const auto gif = bytes_of("GIF89a");
  // The four bytes after RIFF are a length field, so the WEBP tag is looked for at offset 8.
  const auto webp = bytes_of("RIFF\x01\x02\x03\x04WEBPVP8 ");
  struct Case {
    core::Bytes bytes;
    std::optional<std::string> type;
    std::string mime;
  };
  // A content type starting with image/ wins over the bytes, cut at the semicolon and trimmed:
  // JPEG bytes sent as "  image/webp; charset=x  " are labelled image/webp. Otherwise the leading
  // bytes decide, and bytes that match no known signature are labelled image/png.
  const Case cases[] = {
      {png, std::nullopt, "image/png"},
      {jpeg, std::nullopt, "image/jpeg"},
      {gif, std::nullopt, "image/gif"},
      {webp, std::nullopt, "image/webp"},
      {bytes_of("GIF8a"), std::nullopt, "image/png"},                   // too short for GIF
      {bytes_of("RIFF\x01\x02\x03\x04WAVE"), std::nullopt, "image/png"},  // RIFF without WEBP
      {bytes_of("\xFF\xD8"), std::nullopt, "image/png"},
      {bytes_of("hello world!"), std::nullopt, "image/png"},
      {png, "application/octet-stream", "image/png"},
      {jpeg, "  image/webp; charset=x  ", "image/webp"},
      {jpeg, "Image/webp", "image/jpeg"},  // the image/ test is case-sensitive
      {png, "image/svg+xml", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> type;
    // The view borrows the row's string, which outlives the call.
    if (c.type) type = *c.type;
    EXPECT_EQ(avatar_data_url(c.bytes, type), "data:" + c.mime + ";base64," + core::base64_encode(c.bytes))
        << (c.type ? *c.type : "<none>");
  }
  // Worked by hand: the 16 bits of "ab" split into 24, 22 and, padded with two zero bits, 8, which
  // are Y, W and I; one = fills the group of four.
  EXPECT_EQ(avatar_data_url(bytes_of("ab"), std::nullopt), "data:image/png;base64,YWI=");
}

// Sets access and modification time alike, splitting milliseconds into seconds and microseconds:
// 1234 ms becomes 1 s and 234000 us. A failed assertion here leaves this helper only; the calling
// test goes on.
void set_mtime(const fs::path& file, std::uint64_t unix_ms) {
  timeval times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unix_ms / 1000);
  times[0].tv_usec = times[1].tv_usec = static_cast<suseconds_t>((unix_ms % 1000) * 1000);
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
}

class AvatarCache : public ::testing::Test {
 protected:
  // The order matters: `folder` is initialised from `home`, and `file` from `folder`.
  rc_test::TempHome home;
  fs::path folder = home.avatar_dir();
  fs::path file = folder / "v2_x_200.img";
};

TEST_F(AvatarCache, FreshnessByModificationTime) {
  // Has to come before the write, which does not create a missing folder.
  EXPECT_FALSE(read_avatar_cache_job(folder, file));
  EXPECT_TRUE(fs::is_directory(folder));  // the read creates the folder
  write_avatar_cache_job(file, bytes_of("pic"));
  const std::uint64_t now = core::now_unix_ms();
  // Time passes between taking `now` and the read, so a file is slightly older than its row says.
  // The last fresh row therefore stays 5 s under the 24 hours, while the row at exactly 24 hours
  // can only be at or past the limit.
  const struct {
    std::int64_t age_ms;
    bool fresh;
  } cases[] = {{0, true},
               {(23 * 60 + 59) * 60'000LL, true},
               {24 * 3'600'000LL - 5'000, true},
               {24 * 3'600'000LL, false},
               {30 * 3'600'000LL, false},
               {-3'600'000LL, true}};  // in the future: age 0
  for (const auto& c : cases) {
    // The subtraction is signed so that a negative age moves the time forward: minus 3,600,000 ms
    // puts it one hour ahead of `now`.
    set_mtime(file, static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - c.age_ms));
    auto got = read_avatar_cache_job(folder, file);
    EXPECT_EQ(got.has_value(), c.fresh) << c.age_ms;
    if (got) {
      EXPECT_EQ(*got, bytes_of("pic"));
    }
  }
}

TEST_F(AvatarCache, WriteReplacesThroughATemporarySibling) {
  fs::create_directories(folder);
  write_avatar_cache_job(file, bytes_of("first"));
  write_avatar_cache_job(file, bytes_of("second, longer"));
  EXPECT_EQ(rc_test::TempHome::read_bytes(file), "second, longer");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind
  // A folder that is missing makes the write a silent no-op.
  write_avatar_cache_job(home.root() / "missing" / "f.img", bytes_of("x"));
  EXPECT_FALSE(fs::exists(home.root() / "missing"));
}

// Reading while a writer keeps replacing the file only ever sees a whole picture.
TEST_F(AvatarCache, ConcurrentReadsNeverSeeAPartialFile) {
  // Different letters and lengths, so a cut-off or mixed file equals neither picture.
  const core::Bytes a(200'000, 'a'), b(300'000, 'b');
  fs::create_directories(folder);
  // The file must exist before the first read, since a miss is counted as a failure below.
  write_avatar_cache_job(file, a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) write_avatar_cache_job(file, i % 2 ? a : b);
    done = true;
  });
  int reads = 0, partial = 0;
  while (!done) {
    auto got = read_avatar_cache_job(folder, file);
    ++reads;
    // A missing file counts too: replacing the picture must leave no moment in which there is
    // none.
    if (!got || (*got != a && *got != b)) ++partial;
  }
  writer.join();
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
}

class GetAvatar : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on a server thread while the test thread changes the answer, hence the lock here and in
    // `answer`. An empty `content_type` sends no such header, which leaves the type to the bytes.
    server.on("GET", "/avatar", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.status = status;
      if (!content_type.empty()) res.set_header("Content-Type", content_type);
      res.body = body;
    });
    json doc = rc_test::sample_document();
    doc["avatarDownloadPrefix"] = server.url("/avatar");
    ASSERT_TRUE(runtime_config::store_runtime_app_config(state, *runtime_config::parse_remote_app_config(doc)));
  }
  void answer(int s, std::string b, std::string type) {
    std::lock_guard lock(mutex);
    status = s;
    body = std::move(b);
    content_type = std::move(type);
  }
  core::Result<json> get(const json& payload) {
    return get_avatar(state, client, core::json_get(payload, "email"), core::json_get(payload, "size"));
  }
  // Takes the effective values, unlike `get`: the e-mail already trimmed and lower-cased, the size
  // already clamped.
  fs::path file_for(std::string_view email, std::uint32_t size) {
    return home.avatar_dir() / avatar_cache_file_name(email, size);
  }
  // Waits up to 2000 times 5 ms, about ten seconds, for a file that may be written after the
  // answer was given.
  static bool eventually_exists(const fs::path& p) {
    for (int i = 0; i < 2000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fs::exists(p);
  }

  rc_test::TempHome home;
  test::LoopbackServer server{test::Scheme::Https};
  // Declared before `state`, which is constructed from it.
  http::Client client = *http::build_shared_client();
  state::BridgeState state{client};
  std::mutex mutex;
  int status = 200;
  std::string body = "\x89PNG-bytes";
  std::string content_type;
};

TEST_F(GetAvatar, DownloadsThenAnswersFromTheCache) {
  // The bytes carry a WebP signature that agrees with the header. The cached answer has only the
  // bytes to go by, so without that the two data URLs below would differ.
  answer(200, "RIFF0000WEBPdata", "image/webp; q=1");
  auto first = get(json{{"email", "  User+X@Example.com "}, {"size", 100.7}});
  ASSERT_TRUE(first) << first.error().message;
  const std::string url = server.url("/avatar") + "?email=user%2Bx%40example.com&s=100";
  EXPECT_EQ((*first)["url"], url);
  EXPECT_EQ((*first)["dataUrl"], avatar_data_url(bytes_of("RIFF0000WEBPdata"), "image/webp"));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/avatar?email=user%2Bx%40example.com&s=100");
  // Without this wait the second call could miss the cache and download again.
  ASSERT_TRUE(eventually_exists(file_for("user+x@example.com", 100)));

  // Same user in other letter case: one file, no second request, typed from the bytes.
  answer(500, "", "");
  auto second = get(json{{"email", "USER+x@example.COM"}, {"size", 100}});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(GetAvatar, StaleCacheIsDownloadedAgainAndReplaced) {
  const fs::path file = file_for("a@b.c", 200);
  fs::create_directories(file.parent_path());
  write_avatar_cache_job(file, bytes_of("old"));
  // Exactly 24 hours old, the youngest age that counts as stale.
  set_mtime(file, core::now_unix_ms() - 24 * 3'600'000ULL);
  answer(200, "\xFF\xD8\xFFnew", "");
  auto r = get(json{{"email", "a@b.c"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["dataUrl"], avatar_data_url(bytes_of("\xFF\xD8\xFFnew"), std::nullopt));
  EXPECT_EQ(server.request_count(), 1u);
  // Polls the content, not the existence: the old picture is already there under the same name.
  for (int i = 0; i < 2000 && rc_test::TempHome::read_bytes(file) != "\xFF\xD8\xFFnew"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rc_test::TempHome::read_bytes(file), "\xFF\xD8\xFFnew");
}

TEST_F(GetAvatar, FailedDownloadsGiveNoPictureAndNoFile) {
  // An error status with picture bytes, a success without a body, and a redirect status. Each
  // still makes a successful result, with a null `dataUrl` beside the URL that was tried; its size
  // shows 10 raised to 32.
  const std::pair<int, std::string> failures[] = {{404, "\x89PNG"}, {200, ""}, {302, ""}};
  for (const auto& [s, b] : failures) {
    answer(s, b, "image/png");
    auto r = get(json{{"email", "x@y.z"}, {"size", 10}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (json{{"dataUrl", nullptr}, {"url", server.url("/avatar") + "?email=x%40y.z&s=32"}})) << s;
  }
  // An absence cannot be polled for, so a late write gets 100 ms to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(file_for("x@y.z", 32)));
}

TEST_F(GetAvatar, NoEmailAnswersWithoutConfigurationOrNetwork) {
  // This state was given no configuration. Without an e-mail the answer is ready before one is
  // needed; with an e-mail, further down, the same state is an error.
  state::BridgeState empty{client};
  for (const json& payload : {json::object(), json{{"email", nullptr}}, json{{"email", "   "}, {"size", 64}}}) {
    auto r = get_avatar(empty, client, core::json_get(payload, "email"), core::json_get(payload, "size"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (json{{"dataUrl", nullptr}, {"url", ""}}));
  }
  json payload{{"email", "a@b.c"}};
  auto r = get_avatar(empty, client, core::json_get(payload, "email"), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "RUNTIME_CONFIG_NOT_READY");
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace taloma::api
