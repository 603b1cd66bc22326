#pragma once

// Runs one outside program to its end or to a deadline. Every outside program of the back end
// goes through here, so none can hang a caller and no child is left unreaped.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "core/unique_fd.hpp"

namespace taloma::core {

// A prepared process: the program by path (no search), its arguments without argv[0].
struct Command {
  explicit Command(std::string program_path, std::vector<std::string> arguments = {})
      : program(std::move(program_path)), args(std::move(arguments)) {}

  std::string program;
  std::vector<std::string> args;
  // Changes to the inherited environment, in order: a value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> working_dir;
  // Standard input from /dev/null; otherwise inherited.
  bool stdin_null = false;
  // Standard output and error go to /dev/null and come back empty. For launchers whose
  // descendants (a browser) would otherwise hold the pipes open past the deadline.
  bool discard_output = false;
};

// A started child. Unless the command discards its output, standard output and error are pipes
// whose read ends (close-on-exec) are held here.
struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// Starts `command` without waiting for it. The child gets default signal handling, no blocked
// signals, and no descriptor of this process beyond 0, 1 and 2. The errno value when a pipe or
// the spawn failed; nothing is left open then. The caller reaps the child.
std::expected<SpawnedProcess, int> spawn_process(Command command);

// The result of a run that finished in time. The output members are not called stdout and
// stderr because those are macros of <cstdio> on some systems.
struct CommandOutput {
  int status = 0;            // the raw wait status
  std::string stdout_bytes;  // unchanged: not decoded, not trimmed
  std::string stderr_bytes;
};

// Blocks the calling thread (run it on the blocking pool). Polls the child every 20 ms; past the
// deadline (monotonic, whole seconds) it is killed with SIGKILL and reaped. None, without a
// reason, when no complete result exists: the program could not start, a pipe or reader thread
// could not be set up, waiting failed, the deadline passed, or the output was still open at the
// deadline (a descendant holding the pipes). The child is always reaped before the return.
std::optional<CommandOutput> run_command_with_timeout(Command command, std::uint32_t timeout_secs);

// The exit code of a normal exit; none after a signal.
std::optional<int> exit_code(const CommandOutput& output);
// A normal exit with exactly this code.
bool exited_with(const CommandOutput& output, int code);

// `code` and `message` with the details {"args", "command", "status", "stderr", "stdout"}:
// status is the exit code or null after a signal; both outputs are decoded as UTF-8 with
// replacement and trimmed.
AppError command_failure_details(std::string_view code, std::string_view message, std::string_view program,
                                 const std::vector<std::string>& args, const CommandOutput& output);

}  // namespace taloma::core
