/*
 * Quotes text for a POSIX shell by way of the plain character replacement: a'b becomes 'a'\''b',
 * and empty text becomes '', still one word.
 */
#include "platform/shell_text.hpp"

namespace taloma::platform {

std::string shell_single_quote(std::string_view text) {
  return "'" + replace_char_with_str(text, '\'', "'\\''") + "'";
}

std::string replace_char_with_str(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from) {
      out.append(to);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace taloma::platform
