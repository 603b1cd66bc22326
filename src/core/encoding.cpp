#include "core/encoding.hpp"

#include <unistd.h>

#include <openssl/evp.h>

namespace taloma::core {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t n = data[i] << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

int value_of(char c, const char* alphabet) {
  for (int k = 0; k < 64; ++k) {
    if (alphabet[k] == c) return k;
  }
  return -1;
}

// Strict decoding: canonical input only (padding as the alphabet's form requires, zero trailing bits).
std::optional<Bytes> decode(std::string_view text, const char* alphabet, bool padded) {
  std::size_t body = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=') --body;
  }
  if (body % 4 == 1) return std::nullopt;
  if (padded && text.size() - body != (4 - body % 4) % 4) return std::nullopt;
  Bytes out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    int v = value_of(text[i], alphabet);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

}  // namespace

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kStd, true); }
std::optional<Bytes> base64_decode(std::string_view text) { return decode(text, kStd, true); }
std::string base64url_encode(std::span<const std::uint8_t> data) { return encode(data, kUrl, false); }
std::optional<Bytes> base64url_decode(std::string_view text) { return decode(text, kUrl, false); }

std::string hex_lower(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  return digest<32>(EVP_sha256(), data);
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_lower(sha256(data)); }

std::string md5_hex(std::span<const std::uint8_t> data) { return hex_lower(digest<16>(EVP_md5(), data)); }

bool fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = std::min<std::size_t>(256, out.size() - done);
    if (getentropy(out.data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}

std::optional<std::string> uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!fill_random(b)) return std::nullopt;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = hex_lower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace taloma::core
