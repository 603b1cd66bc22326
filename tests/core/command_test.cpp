/*
 * Runs real shell commands to check that the runner returns status and raw output for a finished
 * child, and nothing when the run cannot be completed in time or the program cannot be started.
 * Scripts write process ids to files so that the tests can check reaping and end leftover
 * processes. Other tests cover error details, environment changes, discarded output and, on Linux,
 * which descriptors a child inherits.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/command.hpp"

using namespace taloma::core;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

Command sh(std::string script) { return Command("/bin/sh", {"-c", std::move(script)}); }

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a
    // temporary path.
    std::string pattern = (fs::temp_directory_path() / "taloma-command-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// A reaped child is gone; a zombie would still answer signal 0.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct Finished {
  const char* name;
  std::string script;
  std::optional<int> exit;  // none: ended by a signal
  std::string out;
  std::string err;
  json details_out;
  json details_err;
};

}  // namespace

// The result keeps the bytes exactly as written, while the error details are made fit for JSON:
// outer white space is trimmed and each invalid byte is replaced by U+FFFD. So " out\n" stays
// whole in the result but becomes "out" in the details.
TEST(CommandRunner, FinishedRunsKeepStatusAndBytes) {
  const Finished cases[] = {
      {"status 3 with both streams", "printf ' out\\n'; printf 'err' >&2; exit 3", 3, " out\n", "err", "out", "err"},
      {"invalid UTF-8 kept, replaced in the details", "printf '\\377ok\\n'; printf '\\300\\n' >&2", 0, "\xffok\n",
       "\xc0\n", "\xEF\xBF\xBDok", "\xEF\xBF\xBD"},
      {"ended by a signal", "printf before; kill -TERM $$", std::nullopt, "before", "", "before", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_command_with_timeout(sh(c.script), 5);
    ASSERT_TRUE(out);
    // A child ended by a signal has no exit code, so the value is empty and the details carry a
    // null status.
    EXPECT_EQ(exit_code(*out), c.exit);
    if (!c.exit) {
      EXPECT_TRUE(WIFSIGNALED(out->status));
    }
    EXPECT_EQ(out->stdout_bytes, c.out);
    EXPECT_EQ(out->stderr_bytes, c.err);

    const std::vector<std::string> args{"-c", c.script};
    auto error = command_failure_details("SOME_CODE", "Some message", "/bin/sh", args, *out);
    EXPECT_EQ(error.code, "SOME_CODE");
    EXPECT_EQ(error.message, "Some message");
    const json expected = {{"command", "/bin/sh"},
                           {"args", args},
                           {"status", c.exit ? json(*c.exit) : json(nullptr)},
                           {"stdout", c.details_out},
                           {"stderr", c.details_err}};
    EXPECT_EQ(error.details, expected);
  }
}

TEST(CommandRunner, DetailsKeysAreSorted) {
  auto out = run_command_with_timeout(sh("exit 1"), 5);
  ASSERT_TRUE(out);
  auto error = command_failure_details("C", "m", "/bin/sh", {"-c", "exit 1"}, *out);
  EXPECT_EQ(error.details->dump(),
            R"({"args":["-c","exit 1"],"command":"/bin/sh","status":1,"stderr":"","stdout":""})");
}

// In the deadline scripts, exec replaces the shell with sleep, so the recorded id is that of the
// direct child the runner must kill and reap. In the background case the shell exits at once, but
// sleep still holds stdout, so the output never ends before the deadline and the run gives none.
TEST(CommandRunner, NoCompleteResultGivesNone) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  struct Case {
    const char* name;
    Command command;
    std::uint32_t deadline;
    bool leaves_background;  // a descendant of the child is left running
  };
  const Case cases[] = {
      {"past the deadline", sh("echo $$ > '" + pid_file.string() + "'; exec sleep 30"), 1, false},
      {"deadline 0", sh("echo $$ > '" + pid_file.string() + "'; exec sleep 30"), 0, false},
      {"a background child holds stdout", sh("sleep 30 & echo $! > '" + pid_file.string() + "'; exit 0"), 1, true},
      {"a missing program", Command((dir.path() / "missing").string()), 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the id left by the previous case, which would otherwise be taken for this one's.
    fs::remove(pid_file);
    EXPECT_FALSE(run_command_with_timeout(c.command, c.deadline));
    // A missing program writes no id, and with deadline 0 the child may be killed before it can
    // write one.
    if (!fs::exists(pid_file)) continue;
    const pid_t pid = read_pid(pid_file);
    // Zero and negative ids address groups of processes in kill, so the id has to be positive
    // before it is used.
    ASSERT_GT(pid, 0);
    if (c.leaves_background) {
      ::kill(pid, SIGKILL);
    } else {
      EXPECT_TRUE(process_gone(pid)) << "the killed child was not reaped";
    }
  }
}

TEST(CommandRunner, EnvironmentChangesAndWorkingFolder) {
  TempDir dir;
  ::setenv("TALOMA_RUNNER_DROPPED", "1", 1);
  // The form ${NAME-unset} prints "unset" only if the variable does not exist. An empty value
  // would print nothing, so this tells removal from clearing.
  Command command = sh("printf '%s|%s|' \"$TALOMA_RUNNER_SET\" \"${TALOMA_RUNNER_DROPPED-unset}\"; pwd");
  // A value sets the variable and nullopt removes it from what the child inherits.
  command.env = {{"TALOMA_RUNNER_SET", "yes"}, {"TALOMA_RUNNER_DROPPED", std::nullopt}};
  command.working_dir = dir.path();
  auto out = run_command_with_timeout(command, 5);
  ::unsetenv("TALOMA_RUNNER_DROPPED");
  ASSERT_TRUE(out);
  // The temporary folder's path may contain symbolic links, so it is resolved before being
  // compared with what pwd prints.
  EXPECT_EQ(out->stdout_bytes, "yes|unset|" + fs::canonical(dir.path()).string() + "\n");
}

TEST(CommandRunner, DiscardedOutputIgnoresDescendantsHoldingIt) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  // The background sleep inherits the shell's output just as in the deadline case above. With the
  // output discarded there is no stream end to wait for, so the exit status 4 arrives without
  // waiting for sleep.
  Command command = sh("echo noise; sleep 30 & echo $! > '" + pid_file.string() + "'; exit 4");
  command.discard_output = true;
  command.stdin_null = true;
  auto out = run_command_with_timeout(command, 5);
  ::kill(read_pid(pid_file), SIGKILL);
  ASSERT_TRUE(out);
  EXPECT_TRUE(exited_with(*out, 4));
  EXPECT_EQ(out->stdout_bytes, "");
}

#if defined(__linux__)
// Pipes of one run must never reach the child of another, or that child would hold them open.
TEST(CommandRunner, ChildSeesOnlyItsOwnStandardStreams) {
  // Keeps another run, with its pipes open, alive while the loop starts further children. A leaked
  // pipe end would show up as a descriptor beyond 0, 1 and 2.
  auto busy = std::async(std::launch::async, [] { return run_command_with_timeout(sh("sleep 1"), 5); });
  for (int i = 0; i < 20; ++i) {
    // No pipeline: the shell would hold the pipe's ends for a moment while ls looks.
    auto out = run_command_with_timeout(sh("ls /proc/$$/fd"), 5);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "0\n1\n2\n");
  }
  EXPECT_TRUE(busy.get());
}
#endif
