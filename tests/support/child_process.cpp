/*
 * Starts a program with fork and execve, sends its output to two files in a private temporary
 * directory, and follows it by polling waitpid. The constructor prepares everything, wait_for()
 * reaps the child and keeps its status in status_, and the other members consult that status
 * before they touch the pid. Output can be read only while the object lives, because the
 * destructor removes the directory.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace taloma::test {
namespace {

// A file that can't be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env) {
  std::string pattern = (std::filesystem::temp_directory_path() / "taloma-child-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so pattern holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::vector<std::string> vars;
  // Names listed in env are left out here, whatever their value, and added below only when not
  // empty. That is how an empty value removes a variable.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || k == name;
    if (!replaced) vars.push_back(entry);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) vars.push_back(k + "=" + v);
  // These arrays point into argv and vars, so neither may grow from here on. They are built before
  // the fork because a child of a threaded process shouldn't allocate memory before execve.
  // args[0] is used as a path, without a PATH search, so argv must not be empty.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Inherited sockets or pipe ends would otherwise stay open in the child, and a reader in the
    // test might never see end of file.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // A test's own blocked signals must not carry over into the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess() {
  // Once status_ is set the pid has been reaped and may belong to another process, so it must not
  // be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Checks at least once, even with a zero timeout. The status is kept because a child can be reaped
// only once; later calls return it at once. A timeout returns empty and leaves the child running.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool ChildProcess::running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

std::string ChildProcess::out() const { return read_file(dir_ / "stdout"); }
std::string ChildProcess::err() const { return read_file(dir_ / "stderr"); }

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Finished run_to_end(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env,
                    std::chrono::milliseconds timeout) {
  ChildProcess child(std::move(argv), env);
  Finished f;
  const auto status = child.wait_for(timeout);
  // After a timeout the code stays -1. The outputs are read before child goes out of scope, which
  // kills the process and deletes its files.
  if (status) f.code = exit_code_of(*status);
  f.out = child.out();
  f.err = child.err();
  return f;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches a condition that came true during the final sleep.
  return condition();
}

}  // namespace taloma::test
