/*
 * Checks the byte and text helpers against fixed vectors: both base64 alphabets, lowercase hex
 * digests, random bytes with UUIDs, and the repair of broken UTF-8. Encoders are compared
 * directly, while decoders return a result that is empty on refusal, so a test asserts it before
 * dereferencing. The cases are independent and share no state.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/encoding.hpp"

using namespace taloma::core;

namespace {
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

TEST(Base64, StandardWithPaddingRoundTrips) {
  // The bytes fb ff split into the six-bit values 62, 63 and 60, which gives "+/8" and so reaches
  // the two characters where the alphabets differ.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(str(*back), plain);
  }
}

TEST(Base64, StandardDecoderRefusesNonCanonical) {
  // "Zh==" holds one byte, yet its second character has value 33, so one of the four leftover bits
  // is set; accepting it would give "f" a second spelling beside "Zg==".
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9v!", "Z===", "-_8=", "Zm9vYg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Base64Url, NoPaddingStrictDecoder) {
  EXPECT_EQ(base64url_encode(as_bytes("\xfb\xff")), "-_8");
  EXPECT_EQ(base64url_encode(as_bytes("foob")), "Zm9vYg");
  auto back = base64url_decode("Zm9vYg");
  ASSERT_TRUE(back);
  EXPECT_EQ(str(*back), "foob");
  // "Z" and "Zm9vY" leave a single trailing character, whose six bits cannot make a byte.
  for (const char* bad : {"Zm9vYg==", "+/8", "Z", "Zh", "Zm9vY"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

TEST(Digests, KnownVectors) {
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5_hex(as_bytes("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex(as_bytes("a@b.c")), "5d60d4e28066df254d5452f92c910092");
  std::uint8_t raw[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(raw), "000fa0ff");
}

TEST(Entropy, FillsLargeBuffersAndMakesV4Uuids) {
  Bytes big(1000, 0);
  ASSERT_TRUE(fill_random(big));
  std::set<std::uint8_t> seen(big.begin(), big.end());
  EXPECT_GT(seen.size(), 100u);  // 1000 random bytes cover far more than 100 values
  auto a = uuid_v4();
  auto b = uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  // In the 8-4-4-4-12 layout index 14 holds the version digit and index 19 the variant, whose top
  // bits 10 allow just 8, 9, a or b.
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  // E2 82 is a valid start of a longer sequence, so it becomes one replacement; ED may not be
  // followed by A0, so those three bytes are replaced one by one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xD0\xBA\xE2\x82\xAC\xF0\x9F\x98\x80", "\xD0\xBA\xE2\x82\xAC\xF0\x9F\x98\x80"},  // 2, 3 and 4 bytes
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                           // truncated: one replacement
      {"\xE2\x82" "a", "\xEF\xBF\xBD" "a"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong lead, stray continuation
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(in)));
    EXPECT_EQ(utf8_lossy(in), out);
  }
}
