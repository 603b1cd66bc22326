// Opens files the store wrote with Nettle's AES-GCM (and the other way round), so the on-disk
// format does not depend on OpenSSL's reading of it.
#include <nettle/base64.h>
#include <nettle/gcm.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "crypto/sealed_file.hpp"
#include "crypto/temp_home.hpp"
#include "store/kv_store.hpp"

namespace taloma::store {
namespace {

using nlohmann::json;

// Appends '=' until the length is a multiple of 4, because the envelope fields may come unpadded
// and Nettle's final step rejects missing padding. A 22-character text becomes 24 characters and
// decodes to 16 bytes.
std::optional<core::Bytes> nettle_base64url(std::string text) {
  while (text.size() % 4 != 0) text.push_back('=');
  // The macro gives an upper bound, so the buffer is cut at the end to the count the decoder
  // leaves in len.
  core::Bytes out(BASE64_DECODE_LENGTH(text.size()));
  base64_decode_ctx ctx;
  base64url_decode_init(&ctx);
  std::size_t len = out.size();
  if (!base64_decode_update(&ctx, &len, out.data(), text.size(), text.data())) return std::nullopt;
  if (!base64_decode_final(&ctx)) return std::nullopt;
  out.resize(len);
  return out;
}

std::string nettle_base64url_encode(const core::Bytes& data) {
  std::string out(BASE64_ENCODE_LENGTH(data.size()) + BASE64_ENCODE_FINAL_LENGTH, '\0');
  base64_encode_ctx ctx;
  base64url_encode_init(&ctx);
  std::size_t n = base64_encode_update(&ctx, out.data(), data.size(), data.data());
  // The final call flushes leftover bits and adds padding, which the loop below strips to give the
  // unpadded form.
  n += base64_encode_final(&ctx, out.data() + n);
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

class IndependentOpenTest : public testing::TempHomeTest {
 protected:
  core::Bytes key() {
    std::string k = read_text(key_path());
    return core::Bytes(k.begin(), k.end());
  }
};

TEST_F(IndependentOpenTest, NettleOpensStoreFileGivenTheKeyFile) {
  StoreCache cache;
  ASSERT_TRUE(store_set_json(cache, SECURE_STORE, "user.settings", json{{"language", "en-US"}}).has_value());
  core::Bytes k = key();
  ASSERT_EQ(k.size(), 32u);

  json envelope = json::parse(read_text(data_dir() / "secure-store.json"));
  ASSERT_EQ(envelope["v"], 1);
  auto nonce = nettle_base64url(envelope["nonce"].get<std::string>());
  auto sealed = nettle_base64url(envelope["ct"].get<std::string>());
  ASSERT_TRUE(nonce && sealed);
  ASSERT_EQ(nonce->size(), 12u);
  ASSERT_GE(sealed->size(), 16u);

  gcm_aes256_ctx ctx;
  // No associated data is fed in between setting the nonce and decrypting, so the tags would
  // differ if the store authenticated anything besides the ciphertext.
  gcm_aes256_set_key(&ctx, k.data());
  gcm_aes256_set_iv(&ctx, nonce->size(), nonce->data());
  // The ct field is the ciphertext followed by its 16-byte tag; the size check above keeps this
  // subtraction from wrapping.
  std::size_t ct_len = sealed->size() - GCM_DIGEST_SIZE;
  core::Bytes plain(ct_len);
  gcm_aes256_decrypt(&ctx, ct_len, plain.data(), sealed->data());
  core::Bytes tag(GCM_DIGEST_SIZE);
  gcm_aes256_digest(&ctx, tag.size(), tag.data());
  // Nettle's decrypt call does not check the tag, so the computed one is compared by hand.
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), sealed->begin() + static_cast<std::ptrdiff_t>(ct_len)));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), R"({"user.settings":"{\"language\":\"en-US\"}"})");
}

TEST_F(IndependentOpenTest, StoreOpensFileSealedByNettle) {
  // Makes the key file exist before key() reads it; the store file itself is written further down.
  ASSERT_TRUE(crypto::load_or_create_store_key().has_value());
  core::Bytes k = key();
  const std::string plaintext = R"({"auth.login.identity":"\"a@b\""})";
  core::Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  gcm_aes256_ctx ctx;
  gcm_aes256_set_key(&ctx, k.data());
  gcm_aes256_set_iv(&ctx, nonce.size(), nonce.data());
  core::Bytes sealed(plaintext.size() + GCM_DIGEST_SIZE);
  gcm_aes256_encrypt(&ctx, plaintext.size(), sealed.data(), reinterpret_cast<const std::uint8_t*>(plaintext.data()));
  // The tag is taken once the whole plaintext is encrypted and goes directly after the ciphertext,
  // where the store expects it.
  gcm_aes256_digest(&ctx, GCM_DIGEST_SIZE, sealed.data() + plaintext.size());
  write_text(data_dir() / "secure-store.json",
             fmt::format(R"({{"v":1,"nonce":"{}","ct":"{}"}})", nettle_base64url_encode(nonce),
                         nettle_base64url_encode(sealed)));

  StoreCache cache;
  auto got = store_get_json(cache, "auth.login.identity");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, json("a@b"));
}

}  // namespace
}  // namespace taloma::store
