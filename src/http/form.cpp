/*
 * Escapes text byte by byte for two places in a URL or form body, each with its own set of kept
 * bytes. Multi-byte UTF-8 characters become one escape per byte, and a percent sign is escaped
 * too, so text must be encoded only once.
 */
#include "http/form.hpp"

namespace taloma::http {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

// The byte is unsigned so that the shift gives an index from 0 to 15: 0xE9 gives E, then 9.
void append_escaped(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}
}  // namespace

std::string form_urlencode(std::string_view text) {
  std::string out;
  // Worst case: every byte grows to three characters.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
                      byte == '_';
    if (kept) {
      out.push_back(ch);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      append_escaped(out, byte);
    }
  }
  return out;
}

std::string percent_encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    // Unlike the form set, this keeps ~ and escapes *.
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (kept) out.push_back(ch);
    else append_escaped(out, byte);
  }
  return out;
}

}  // namespace taloma::http
