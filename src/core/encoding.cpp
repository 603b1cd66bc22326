/*
 * Converts bytes to and from text: base64 in two alphabets, lower-case hex, digests, UTF-8 and
 * random UUIDs. The public base64 functions only choose an alphabet and a padding rule for one
 * shared encoder and one shared decoder. Hex digests and UUIDs both end in hex_lower. Malformed
 * base64 is refused as a whole, whereas malformed UTF-8 is repaired by passing through code points
 * and back.
 */
#include "core/encoding.hpp"

#include <unistd.h>

#include <openssl/evp.h>

namespace taloma::core {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Unpadded output may stay below this.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes become one 24-bit number, cut into four 6-bit indexes from the top: "Man" is
    // 0x4D616E, giving 19, 22, 5 and 46, or "TWFu".
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    // The second character carries 2 real bits and 4 zero bits: 0x4D gives 19 and 16, or "TQ".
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
    // At most two "=" are removed. A third stays in the body, where value_of rejects it.
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=') --body;
  }
  // One leftover character carries 6 bits, too few for a byte.
  if (body % 4 == 1) return std::nullopt;
  if (padded && text.size() - body != (4 - body % 4) % 4) return std::nullopt;
  Bytes out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    int v = value_of(text[i], alphabet);
    if (v < 0) return std::nullopt;
    // Bits already emitted drift out at the top of the unsigned accumulator. Only the low `bits`
    // bits are still pending, at most 6 after each round.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // "TQ==" leaves four zero bits and decodes to 0x4D. "TR==" would give the same byte but leaves
  // 0001, so it is refused and each byte string has a single accepted text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// N must equal the digest length of `md` (32 for SHA-256, 16 for MD5), because EVP_Digest writes
// that full length without knowing N.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

}  // namespace

// A view, not a copy: it is valid only as long as the storage behind `text`.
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
    // getentropy refuses more than 256 bytes per call, so 600 bytes are fetched as 256, 256 and
    // 88. After a failure the earlier chunks remain in `out`.
    std::size_t n = std::min<std::size_t>(256, out.size() - done);
    if (getentropy(out.data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // `lo` and `hi` bound the next continuation byte; some lead bytes narrow them for the first
    // one.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only encode ASCII in an overlong form.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      cp = b0 & 0x0F;
      // After 0xE0 a lower byte would be an overlong form; after 0xED a higher one would encode a
      // surrogate.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      cp = b0 & 0x07;
      // The same for four bytes: 0xF0 must not encode below U+10000, nor 0xF4 above U+10FFFF.
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    ++i;
    bool bad = false;
    for (std::size_t k = 0; k < need; ++k) {
      // The offending byte is not consumed and starts the next round: E2 82 41 gives one U+FFFD
      // and then "A".
      if (i >= n || byte(i) < lo || byte(i) > hi) {
        bad = true;
        break;
      }
      cp = (cp << 6) | (byte(i) & 0x3F);
      lo = 0x80;
      hi = 0xBF;
      ++i;
    }
    out.push_back(bad ? 0xFFFD : cp);
  }
  return out;
}

// `cp` must be a Unicode scalar value, as decode_utf8 produces; nothing is checked here. U+20AC
// falls in the third range and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::string utf8_lossy(std::string_view bytes) { return encode_utf8(decode_utf8(bytes)); }

std::optional<std::string> uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!fill_random(b)) return std::nullopt;
  // The high half of byte 6 holds the version, 4. The top two bits of byte 8 become 10, the RFC
  // variant, so that group starts with 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = hex_lower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace taloma::core
