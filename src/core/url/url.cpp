/*
 * Turns URL text into a Url record and back into one normal spelling. prepare_input strips the
 * text, then basic_parse feeds it one code point at a time through a state machine that fills the
 * parts of the record, taking what a relative reference leaves out from the base. Hosts branch off
 * to parse_host, which handles domains, IPv4 and IPv6. href and the getters only join the stored
 * parts, relying on the parser having encoded them and dropped default ports. A failed parse gives
 * an empty optional, not a partial record.
 */
#include "core/url/url.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>

#include <unicode/uidna.h>

#include "core/encoding.hpp"
#include "core/json_util.hpp"

namespace taloma::url {

namespace {

// One past the last Unicode code point, so the end of the input can be handled like a character
// without matching a real one.
constexpr char32_t kEof = 0x110000;

// ---------------------------------------------------------------- code points and bytes

using core::append_utf8;
using core::decode_utf8;
using core::encode_utf8;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a') + 10;
}

// ---------------------------------------------------------------- percent-encoding

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so an escape already in the input is not encoded a second time. Path
// extends Query and Userinfo extends Path, so the tests below start with the shared characters and
// return as soon as the wanted set is complete; SpecialQuery is Query plus the single quote.
// Fragment stands apart because it encodes '`' but leaves '#' alone.
bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
    case EncodeSet::SpecialQuery:
    case EncodeSet::Path:
    case EncodeSet::Userinfo:
      break;
  }
  if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
  if (set == EncodeSet::Query) return false;
  if (set == EncodeSet::SpecialQuery) return c == '\'';
  if (c == '?' || c == '`' || c == '{' || c == '}') return true;
  if (set == EncodeSet::Path) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

// Other than ASCII is encoded byte by byte from its UTF-8 form, so U+00E9 becomes %C3%A9. The
// plain cast to char is enough because in_set claims everything above 0x7E.
void percent_encode_into(std::string& out, char32_t c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

// A '%' without two hex digits after it stays as it is. There is a single pass, so "%2541" gives
// "%41" and not "A".
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------- hosts

bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after decoding and mapping, so a '%' here is one that a single round of decoding left
// behind, as in "%2541", and the host is refused.
bool is_forbidden_domain(char32_t c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_ascii(std::u32string_view s) {
  for (char32_t c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// An ASCII domain none of whose dot-separated labels starts with "xn--" maps onto its lower case.
bool needs_idna(std::u32string_view domain) {
  if (!is_ascii(domain)) return true;
  for (std::size_t start = 0; start <= domain.size();) {
    std::size_t end = domain.find(U'.', start);
    if (end == std::u32string_view::npos) end = domain.size();
    const auto label = domain.substr(start, end - start);
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// UTS #46 as URL hosts use it: non-transitional, CheckBidi and CheckJoiners on, no STD3 rules
// (the forbidden code points are checked afterwards instead), and neither the hyphen rules
// nor DNS lengths, which ICU always reports and which are dropped here.
const UIDNA* url_idna() {
  static const UIDNA* idna = [] {
    // Opened once and kept for the life of the process. If opening fails the null is kept too:
    // hosts that need mapping are then refused, while plain ASCII ones still work.
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &err);
    return U_SUCCESS(err) ? made : nullptr;
  }();
  return idna;
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Maps a label such as "bücher" to "xn--bcher-kva". ICU reports problems with the name in
// info.errors while err still says success, so both have to be tested.
std::optional<std::string> uts46_to_ascii(const std::string& utf8) {
  const UIDNA* idna = url_idna();
  if (idna == nullptr || utf8.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  std::string out(utf8.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, utf8.data(), static_cast<int32_t>(utf8.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &err);
    // On overflow n is the length ICU needs, so the second attempt has enough room.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// Both routes end in the same checks. They must come after decoding and mapping, which can produce
// forbidden characters the input did not show: "a%2Fb" arrives here with a '/'.
std::optional<std::string> domain_to_ascii(std::u32string_view domain) {
  std::string result;
  if (!needs_idna(domain)) {
    for (char32_t c : domain) result.push_back(static_cast<char>(ascii_lower(c)));
  } else {
    auto mapped = uts46_to_ascii(encode_utf8(domain));
    if (!mapped) return std::nullopt;
    result = std::move(*mapped);
  }
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

// Must stay above 2^32, the largest limit in parse_ipv4, so that a saturated value still fails
// there; it is also low enough that multiplying by 16 cannot overflow.
constexpr std::uint64_t kTooBig = 1ULL << 40;

// Value of one dotted part of an IPv4 address in decimal, octal or hexadecimal (saturated).
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  // An empty part has no value, but a bare "0x" does: nothing is left after the prefix and the
  // result is 0. "010" is octal and gives 8, and "08" is refused because 8 is no octal digit.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > kTooBig) value = kTooBig;
  }
  return value;
}

// Gives at least one part, an empty one for empty input, so callers may use back() unchecked. The
// views point into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host has to be an IPv4 address; once it says yes, a failure in parse_ipv4
// refuses the host and does not fall back to a domain. One final dot is ignored. A label of digits
// counts even when ipv4_number refuses it, so "a.08" is rejected and not taken for a name.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes the earlier ones leave over. With three parts the limit is
  // 2^16, so "1.2.3" ends as the bytes 1, 2, 0 and 3; with four parts the limit is 256.
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out.push_back('.');
  }
  return out;
}

// Takes the text between the brackets and returns the shortened form with brackets. piece is the
// next of the eight 16-bit pieces to fill. compress is the index after the first zero that "::"
// stands for, or -1 while none was seen; a second "::" is refused, since the two lengths could not
// be told apart.
std::optional<std::string> parse_ipv6(std::u32string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t k) { return k < in.size() ? in[k] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first number of a dotted IPv4 tail, so step back and
      // read them again as decimal.
      p -= length;
      // The tail fills two pieces, so it can start at index 6 at the latest.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const int number = static_cast<int>(at(p) - '0');
          if (v4 == -1) {
            v4 = number;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + number;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece, the first in the high byte: "1.2" gives 1 * 256 + 2 =
        // 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // The pieces read after "::" trade places with the zeros at the end. For "1::2" compress is 2
    // and piece is 3, so a single swap moves the 2 from index 2 to index 7. Without "::" all eight
    // pieces must have been given.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before has already written one ':', so a second completes the "::"; at the start
      // both are needed.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string digits;
    unsigned v = address[i];
    do {
      digits.insert(digits.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += digits;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Brackets mean IPv6 under every scheme. Beyond that, special schemes get decoding, domain mapping
// and the IPv4 reading, while other hosts keep their letter case and are only percent-encoded.
std::optional<std::string> parse_host(std::u32string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here, being its own last character, which keeps size() - 2 from wrapping
    // around.
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (not_special) {
    std::string out;
    for (char32_t c : input) {
      if (is_forbidden_host(c)) return std::nullopt;
      percent_encode_into(out, c, EncodeSet::C0Control);
    }
    return out;
  }
  const auto domain = decode_utf8(percent_decode(encode_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------- paths

bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The drive letter must be a whole segment: "C:" and "C:/x" count, "C:x" does not.
bool starts_with_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ieq(std::u32string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (ascii_lower(s[i]) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

// Escaped dots count as dots, so "%2E%2e" climbs a level just as ".." does.
bool is_single_dot(std::u32string_view s) { return ieq(s, ".") || ieq(s, "%2e"); }
bool is_double_dot(std::u32string_view s) {
  return ieq(s, "..") || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// In a file URL ".." cannot climb above a drive letter: /C:/../x becomes /C:/x. An empty path
// stays empty.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// ---------------------------------------------------------------- parser

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
  File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Spaces and control characters go from the two ends only, but tabs and line breaks go from
// everywhere, so a URL wrapped over two lines is joined again.
std::u32string prepare_input(std::string_view raw) {
  std::u32string in = decode_utf8(raw);
  std::size_t begin = 0, end = in.size();
  while (begin < end && in[begin] <= 0x20) ++begin;
  while (end > begin && in[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (in[i] != 0x09 && in[i] != 0x0A && in[i] != 0x0D) out.push_back(in[i]);
  }
  return out;
}

// base may be null, and then only text with a scheme of its own parses. Parts are copied from it,
// so the result does not refer to it later. buffer collects the part being read; a state that
// stores it clears it before moving on, or the text would leak into the next part.
std::optional<Url> basic_parse(std::string_view raw, const Url* base) {
  const std::u32string in = prepare_input(raw);
  Url url;
  State state = State::SchemeStart;
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto at = [&](std::ptrdiff_t k) {
    return (k >= 0 && static_cast<std::size_t>(k) < in.size()) ? in[static_cast<std::size_t>(k)]
                                                                : kEof;
  };
  auto rest_from = [&](std::ptrdiff_t p) {
    const auto from = static_cast<std::size_t>(p);
    return from <= in.size() ? std::u32string_view(in).substr(from) : std::u32string_view();
  };

  // p also visits the position after the last character, where c is kEof, so the current state can
  // store what it has collected. A state that leaves c to its successor steps p back, and the ++p
  // here then offers the same character again.
  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    // Worked out before the switch, so a state that sets url.scheme still sees the old answer in
    // that round; this is why Relative asks is_special_scheme again.
    const bool special = is_special_scheme(url.scheme);
    const bool ends_authority =
        c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = encode_utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (is_special_scheme(url.scheme) && base != nullptr &&
                     base->scheme == url.scheme) {
            // With the base's own special scheme the reference may still be relative: "https:x" on
            // an https base with path /a/b gives /a/x.
            state = State::SpecialRelativeOrAuthority;
          } else if (is_special_scheme(url.scheme)) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // No '/' follows the scheme, as in "mailto:x", so the rest is kept as one string and
            // not split into segments.
            url.opaque_path = "";
            state = State::OpaquePath;
          }
        } else {
          // This was no scheme after all, as in "a/b". Start again from the first character; the
          // loop's ++p turns -1 into 0.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        // Past this line base is set. Relative and RelativeSlash read it unchecked, and the other
        // way into them, from Scheme, tests it as well. A base with an opaque path has no segments
        // to resolve against, so it accepts only a fragment.
        if (base == nullptr || (base->has_opaque_path() && c != '#')) return std::nullopt;
        if (base->has_opaque_path() && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (is_special_scheme(url.scheme) && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Everything but the fragment is taken from the base, then cut back by what follows. An
          // empty reference keeps path and query, '?' replaces the query, '#' keeps it, and other
          // text drops the query and the last segment, so "x" on /a/b?q gives /a/x.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        // The slashes are optional: without a base, "https:h" has the host h, since the next state
        // skips however many slashes there are, even none.
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier '@' turned out to belong to the credentials, so it goes back in escaped:
          // with "a@b@h" the username is a%40b and the host h. password_token_seen outlives this
          // loop, so only the first ':' separates name from password and later ones are encoded.
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_into(password_token_seen ? url.password : url.username, b,
                                EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // The buffer held host and port, not credentials, so return to its first character and
          // let Host read it again. The extra one makes up for the loop's ++p.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Host:
        // Inside brackets ':' is part of an IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (ends_authority) {
          --p;
          // Only schemes that are not special may have an empty host here; file gets its empty
          // host in FileHost instead.
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (ends_authority) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Tested after each digit, so port cannot overflow however many digits there are,
              // and leading zeros are accepted.
              if (port > 65535) return std::nullopt;
            }
            const auto def = default_port(url.scheme);
            // A default port is stored as none, so an https URL reads the same with and without
            // ":443", and href, get_host and origin need no check of their own.
            if (def && *def == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        // Also reached by a reference without a scheme on a file base, so the scheme is set here.
        // The host is empty but present, which makes href write the "//".
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A drive letter starts a path of its own: "C|/x" discards the whole base path, where
            // "x" would replace only its last segment.
            if (!starts_with_drive_letter(rest_from(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            // A path from the root stays on the base's drive, so "/x" on /C:/a gives /C:/x, unless
            // it names a drive itself.
            if (!starts_with_drive_letter(rest_from(p)) && !base->path.empty() &&
                is_normalized_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // What looked like a host is a drive letter. The buffer is not cleared here, so that
          // Path stores it as the first segment.
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !special);
            if (!host) return std::nullopt;
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::PathStart:
        // A special URL goes on to Path even at the end of the input, which gives it the one empty
        // segment written as "/". Others may end here without a path.
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // Dot segments are resolved as they are read. One that ends the path leaves an empty
          // segment behind to keep the final slash, so /a/b/.. becomes /a/; before a slash that is
          // not needed, because another segment follows.
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // "C|" becomes "C:" only as the first segment of a file path, which is the form
            // shorten_path and FileSlash look for.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            std::string segment;
            for (char32_t b : buffer) percent_encode_into(segment, b, EncodeSet::Path);
            url.path.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          percent_encode_into(*url.opaque_path, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          // Each way into this state has set url.query to an empty string first, so dereferencing
          // it is valid; Fragment relies on the same for url.fragment.
          const auto set = special ? EncodeSet::SpecialQuery : EncodeSet::Query;
          for (char32_t b : buffer) percent_encode_into(*url.query, b, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) percent_encode_into(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
    // Tested after the switch: a state that stepped back at kEof has put p below the size again,
    // so its successor also gets to see the end.
    if (p >= static_cast<std::ptrdiff_t>(in.size())) break;
  }
  return url;
}

std::atomic<std::uint64_t> next_opaque_id{1};

}  // namespace

// ---------------------------------------------------------------- public

Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
  Origin o;
  o.scheme_ = std::move(scheme);
  o.host_ = std::move(host);
  o.port_ = port;
  return o;
}

Origin Origin::opaque() {
  Origin o;
  // Each call takes a new number. Relaxed order is enough, since only the number's uniqueness
  // matters and no other data is published with it.
  o.opaque_id_ = next_opaque_id.fetch_add(1, std::memory_order_relaxed);
  return o;
}

std::string Origin::serialize() const {
  if (is_opaque()) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

// An empty query or fragment is still written, so a final "?" or "#" survives, whereas search and
// hash treat empty as absent. Without a host, the segments "" and "x" come out as "/.//x", and
// parsing that drops the dot again.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "//" at the start of a host-less path from reading as an authority.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::get_host() const {
  if (!host) return "";
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(""); }

std::string Url::get_port() const { return port ? std::to_string(*port) : ""; }

// Each segment brings its own leading slash, so a final slash is an empty last segment: "a" and ""
// give "/a/".
std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

// A blob URL takes the origin of the URL in its path, but only when that is http or https, which
// also ends the recursion after one step. file and other unlisted schemes get a new opaque origin
// on each call.
Origin Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return Origin::opaque();
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    return Origin::tuple(scheme, host.value_or(""), port);
  }
  return Origin::opaque();
}

std::optional<Url> parse(std::string_view input, const Url* base) { return basic_parse(input, base); }

std::optional<Url> parse(std::string_view input, const Url& base) { return basic_parse(input, &base); }

// Success returns the spelling from href, not the text given: scheme and host in lower case, an
// empty path as "/". The trim comes first because the parser strips only up to U+0020 and would
// leave a U+3000 in place. There is no base, so relative text fails as a format error.
core::Result<std::string> validate_https_url(std::string_view text) {
  auto url = parse(core::trim_unicode(text));
  if (!url) return core::app_error("VALIDATION_ERROR", "Invalid URL format");
  if (url->scheme != "https") {
    return core::app_error("VALIDATION_ERROR", "Only HTTPS URLs are allowed");
  }
  return url->href();
}

}  // namespace taloma::url
