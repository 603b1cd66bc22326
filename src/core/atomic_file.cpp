#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/clock.hpp"
#include "core/unique_fd.hpp"

namespace taloma::core {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A folder that cannot be opened or synced (some file systems refuse) still holds the renamed
// file; only its survival of a power loss is less certain.
void sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

int full_sync(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd) == 0 ? 0 : errno;
}

fs::path temporary_sibling(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string name = target.stem().string();
  name += '.';
  name += std::to_string(now_unix_ms());
  name += '-';
  name += std::to_string(static_cast<long long>(::getpid()));
  name += '-';
  name += std::to_string(n);
  name += ".tmp";
  return target.parent_path() / name;
}

std::expected<void, AtomicWriteError> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                            const AtomicWriteOptions& options) {
  using Step = AtomicWriteError::Step;
  const fs::path folder = target.parent_path();
  if (options.create_parents && !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(AtomicWriteError{Step::Folder, ec, {}});
  }

  const mode_t mode = options.mode ? static_cast<mode_t>(*options.mode) : 0666;
  fs::path temp;
  UniqueFd fd;
  // A name is taken only by creating it; one left by a dead writer of an earlier run is skipped.
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    temp = temporary_sibling(target);
    fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid() && errno != EEXIST) return std::unexpected(AtomicWriteError{Step::Write, last_error(), {}});
  }
  if (!fd.valid()) return std::unexpected(AtomicWriteError{Step::Write, last_error(), {}});

  auto fail = [&](Step step, int err) {
    fd.reset();
    (void)::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{step, std::error_code(err, std::generic_category()), temp});
  };
  // The umask may take bits away at creation, never add them; the mode asked for, exactly.
  if (options.mode && ::fchmod(fd.get(), mode) != 0) return fail(Step::Write, errno);
  if (int err = write_all(fd.get(), bytes); err != 0) return fail(Step::Write, err);
  if (int err = full_sync(fd.get()); err != 0) return fail(Step::Write, err);
  if (::close(fd.release()) != 0) return fail(Step::Write, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(Step::Replace, errno);
  sync_folder(folder);
  return {};
}

}  // namespace taloma::core
