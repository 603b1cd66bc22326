/*
 * Opens a file, checks the opened descriptor and reads it whole into memory, giving a short reason
 * on failure. The checks use the descriptor rather than the path, so they concern the same file
 * the bytes come from.
 */
#include "engine_check/owned_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.hpp"

namespace taloma::engine_check {

std::expected<std::string, std::string> read_owned_file(const std::string& path, uid_t owner, std::size_t max_bytes) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // O_NOFOLLOW makes open fail with ELOOP when the last component is a link.
    if (errno == ELOOP) return std::unexpected("a symbolic link");
    return std::unexpected(std::string("cannot open: ") + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string("cannot inspect: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  if (st.st_uid != owner) return std::unexpected("owned by another account");
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > max_bytes) return std::unexpected("too large");
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("cannot read: ") + std::strerror(errno));
    if (n == 0) break;
    // The file may grow after fstat, so the limit is tested again before each append.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected("too large");
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace taloma::engine_check
