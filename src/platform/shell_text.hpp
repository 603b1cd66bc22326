#pragma once

// Text that passes through a shell or an AppleScript string.

#include <string>
#include <string_view>

namespace taloma::platform {

// `text` in single quotes, each "'" inside written as "'\''".
std::string shell_single_quote(std::string_view text);

// `text` with every `from` replaced by `to`.
std::string replace_char_with_str(std::string_view text, char from, std::string_view to);

}  // namespace taloma::platform
