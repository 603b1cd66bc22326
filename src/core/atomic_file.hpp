#pragma once

// Whole-file replacement: a reader sees the old file or the new one, never a part.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace taloma::core {

struct AtomicWriteOptions {
  // The new file's exact permission bits, from its creation on (the umask takes nothing away).
  // None: 0666 less the umask.
  std::optional<unsigned> mode;
  // Creates the missing folders above the target first (0777 less the umask).
  bool create_parents = true;
};

struct AtomicWriteError {
  enum class Step {
    Folder,   // the folders above the target could not be created
    Write,    // the temporary sibling could not be created, written or synced
    Replace,  // the rename over the target failed
  };
  Step step = Step::Write;
  std::error_code error;
  // The temporary sibling (already removed); empty when none was created.
  std::filesystem::path temporary;

  // The system's text for the failure ("No such file or directory").
  std::string reason() const { return error.message(); }
};

// Writes all of `bytes` to `fd`, again after EINTR: 0 on success, else the errno (EIO when the
// file takes no more).
int write_all(int fd, std::string_view bytes);
// fsync, or F_FULLFSYNC where the system has it: 0 on success, else the errno.
int full_sync(int fd);

// "<stem>.<ms>-<pid>-<n>.tmp" beside `target`. The process id and a process-wide counter keep
// two concurrent writers of one target (in this or another process) off each other's file.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Replaces `target` with `bytes`: a temporary sibling created exclusively (never shared by two
// writers), written, synced, renamed over the target, then the folder synced so that the rename
// outlives a crash. On every failure the temporary is gone and the target is as it was. Any
// thread; of concurrent writers of one target each succeeds and the last rename wins.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view bytes,
                                                            const AtomicWriteOptions& options = {});

}  // namespace taloma::core
