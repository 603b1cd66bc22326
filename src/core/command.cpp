/*
 * Starts a child with posix_spawn and, for a timed run, drains its output while polling for its
 * exit. Each output pipe has its own detached reader thread, so a child that writes more than a
 * pipe can hold does not stall while the caller waits for it. A reader hands its whole buffer over
 * through a Channel that it shares with the caller. The caller waits for the exit first and for
 * the two buffers afterwards, all against one deadline.
 */
#include "core/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json_util.hpp"

extern char** environ;

namespace taloma::core {
namespace {

using Clock = std::chrono::steady_clock;

// Carries one buffer from a reader thread to the waiting caller.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> value;

  void send(std::string bytes) {
    {
      std::lock_guard lock(mutex);
      value = std::move(bytes);
    }
    cv.notify_all();
  }
  // Waits until `deadline`; a buffer already there is taken even when the deadline has passed.
  std::optional<std::string> receive_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    // The predicate covers both a spurious wake-up and a send that happened before this wait
    // began.
    cv.wait_until(lock, deadline, [&] { return value.has_value(); });
    if (!value) return std::nullopt;
    return std::move(*value);
  }
};

// A pipe whose two ends are closed on exec from their creation, so that no child started by
// another thread meanwhile inherits them.
bool make_pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

// Storing -1 makes a second call harmless: the number may by then belong to a descriptor another
// thread has opened.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void sleep_20ms() {
  timespec left{0, 20'000'000};
  // nanosleep writes the unslept remainder back into `left`, so a signal continues the pause
  // instead of starting it over.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void kill_and_reap(pid_t pid) {
  (void)::kill(pid, SIGKILL);
  // The wait blocks until the killed child is collected; giving up on EINTR would leave a zombie.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Edits a copy of this process's environment one change at a time, so the last change to a name
// wins. The prefix includes "=": a change to PATH drops "PATH=/bin" but leaves "PATH_INFO=x".
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  for (const auto& [name, value] : command.env) {
    const std::string prefix = name + "=";
    std::erase_if(out, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) out.push_back(prefix + *value);
  }
  return out;
}

// The pointers lead into the strings of `texts`, which must outlive the result and stay
// unmodified. The closing null is the end mark that argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Reads `fd` to its end (a read error ends it early; what came so far counts), then sends.
void start_reader(int fd, std::shared_ptr<Channel> channel) {
  // Detached because a descendant of the child can keep the pipe open after the caller has given
  // up. The thread therefore owns `fd` and a share of the channel, and touches nothing on the
  // caller's stack.
  std::thread([fd, channel = std::move(channel)] {
    std::string bytes;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(fd);
    channel->send(std::move(bytes));
  }).detach();
}

// Ties both spawn objects to a scope, so every return from spawn_process destroys them. Copying is
// deleted because two copies would destroy the same resources.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<SpawnedProcess, int> spawn_process(Command command) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  if (!command.discard_output && (!make_pipe(out_pipe) || !make_pipe(err_pipe))) {
    // errno is saved first, since the close calls may overwrite it. If only the second pipe
    // failed, the first is still open and is closed here.
    const int err = errno;
    close_all();
    return std::unexpected(err);
  }

  SpawnSetup setup;
  if (command.stdin_null) posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (command.discard_output) {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    // dup2 clears close-on-exec on the child's 1 and 2; the originals close at exec.
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors this process inherited without close-on-exec stay out of the child too.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
  // The folder changes in the child alone; this process's current folder, which all its threads
  // share, stays put.
  if (command.working_dir) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir->c_str());
  }
  // The child starts with default signal handling and no blocked signals, whatever this
  // process has set up for itself (an ignored SIGPIPE would otherwise carry over).
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&setup.attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  // argv_texts and env_texts own the text behind argv and envp, so neither may change until
  // posix_spawn has returned. The program path doubles as argv[0].
  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  for (auto& a : command.args) argv_texts.push_back(std::move(a));
  auto argv = pointers(argv_texts);
  auto env_texts = child_environment(command);
  auto envp = pointers(env_texts);

  pid_t pid = -1;
  // posix_spawn returns its error number directly, so errno is not consulted.
  const int rc = ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // The parent's write ends must close now: while one stays open, a reader never sees end of file,
  // even after the child has exited.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_all();
    return std::unexpected(rc);
  }
  SpawnedProcess spawned;
  spawned.pid = pid;
  spawned.stdout_pipe = UniqueFd(std::exchange(out_pipe[0], -1));
  spawned.stderr_pipe = UniqueFd(std::exchange(err_pipe[0], -1));
  return spawned;
}

std::optional<CommandOutput> run_command_with_timeout(Command command, std::uint32_t timeout_secs) {
  // Copied out before `command` is moved away.
  const bool discard = command.discard_output;
  auto spawned = spawn_process(std::move(command));
  if (!spawned) return std::nullopt;
  const pid_t pid = spawned->pid;

  auto out_channel = std::make_shared<Channel>();
  auto err_channel = std::make_shared<Channel>();
  if (discard) {
    // With no pipes there is no reader, so empty buffers are sent at once and the waits at the end
    // succeed immediately.
    out_channel->send({});
    err_channel->send({});
  } else {
    try {
      start_reader(spawned->stdout_pipe.release(), out_channel);
    } catch (const std::system_error&) {
      // The child is already running at this point, so it has to be killed and reaped before
      // giving up.
      kill_and_reap(pid);
      return std::nullopt;
    }
    try {
      start_reader(spawned->stderr_pipe.release(), err_channel);
    } catch (const std::system_error&) {
      kill_and_reap(pid);
      return std::nullopt;
    }
  }

  const auto deadline = Clock::now() + std::chrono::seconds(timeout_secs);
  int status = 0;
  for (;;) {
    // WNOHANG yields 0 while the child still runs. With timeout_secs 0 the first such answer
    // already leads to the kill.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && Clock::now() < deadline) {
      sleep_20ms();
      continue;
    }
    // Reached when the deadline has passed or when waitpid itself failed.
    kill_and_reap(pid);
    return std::nullopt;
  }

  auto out = out_channel->receive_until(deadline);
  if (!out) return std::nullopt;
  // Shares the deadline with the wait before it, so a slow standard output does not buy standard
  // error more time.
  auto err = err_channel->receive_until(deadline);
  if (!err) return std::nullopt;
  return CommandOutput{status, std::move(*out), std::move(*err)};
}

std::optional<int> exit_code(const CommandOutput& output) {
  // WEXITSTATUS has a meaning only after a normal exit; a child ended by SIGKILL stops here.
  if (!WIFEXITED(output.status)) return std::nullopt;
  return WEXITSTATUS(output.status);
}

// An empty optional equals no int, so death by a signal matches no code, not even 0.
bool exited_with(const CommandOutput& output, int code) { return exit_code(output) == code; }

AppError command_failure_details(std::string_view code, std::string_view message, std::string_view program,
                                 const std::vector<std::string>& args, const CommandOutput& output) {
  // Decoding with replacement matters for later serialisation: nlohmann's dump() throws by default
  // on a string that is not valid UTF-8.
  auto text = [](const std::string& bytes) { return std::string(trim_unicode(utf8_lossy(bytes))); };
  const auto exit = exit_code(output);
  nlohmann::json details = {
      {"command", std::string(program)},
      {"args", args},
      {"status", exit ? nlohmann::json(*exit) : nlohmann::json(nullptr)},
      {"stdout", text(output.stdout_bytes)},
      {"stderr", text(output.stderr_bytes)},
  };
  return make_app_error(code, message, std::move(details));
}

}  // namespace taloma::core
