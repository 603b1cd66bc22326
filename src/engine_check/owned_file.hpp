#pragma once

// Root reading a file the account named: only its own regular file, never through a link.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>

namespace taloma::engine_check {

// The whole of `path` when its last component is no symbolic link, it is a regular file owned
// by `owner` and it holds at most `max_bytes`; else a one-line reason. Opening does not block
// (a FIFO is refused, not waited on).
std::expected<std::string, std::string> read_owned_file(const std::string& path, uid_t owner, std::size_t max_bytes);

}  // namespace taloma::engine_check
