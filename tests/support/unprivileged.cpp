/*
 * Runs a test body without root rights, so that permission checks really apply to it. A root
 * caller forks: the child gives the tree to an unprivileged account, drops to that account, runs
 * the body and reports through its exit code, which the parent turns into test assertions. Any
 * other caller runs the body directly in its own process.
 */
#include "support/unprivileged.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace taloma::test {
namespace {

namespace fs = std::filesystem;

constexpr int kBodyFailed = 1;
constexpr int kSetupFailed = 2;

std::pair<uid_t, gid_t> nobody() {
  if (const passwd* pw = ::getpwnam("nobody")) return {pw->pw_uid, pw->pw_gid};
  return {65534, 65534};
}

// lchown changes a symbolic link itself, so a link pointing out of the tree leaves its target's
// owner alone.
bool hand_over(const fs::path& tree, uid_t uid, gid_t gid) {
  if (::lchown(tree.c_str(), uid, gid) != 0) return false;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (::lchown(it->path().c_str(), uid, gid) != 0) return false;
  }
  return !ec;
}

[[noreturn]] void child(const fs::path& tree, const std::function<void()>& body) {
  const auto [uid, gid] = nobody();
  auto fail = [](const char* step) {
    std::fprintf(stderr, "run_unprivileged: %s: %s\n", step, std::strerror(errno));
    std::fflush(stderr);
    ::_exit(kSetupFailed);
  };
  if (!hand_over(tree, uid, gid)) fail("chown of the temporary home");
  // Groups go first and the user id last: once the process is no longer root, it may not change
  // its groups.
  if (::setgroups(0, nullptr) != 0) fail("setgroups");
  if (::setgid(gid) != 0) fail("setgid");
  if (::setuid(uid) != 0) fail("setuid");
  // This call has to fail; success would mean the saved user id is still root.
  if (::setuid(0) == 0) fail("root could be taken back");
  // The body's assertions report to this process's copy of the test; its result is the exit code.
  body();
  // _exit skips the stdio flush, so buffered messages would be lost without this.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(::testing::Test::HasFailure() ? kBodyFailed : 0);
}

}  // namespace

void run_unprivileged(const fs::path& owned_tree, const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) child(owned_tree, body);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit status has meaning only after a normal exit, so a signal ends the checks here.
  ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged body ended by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), kSetupFailed) << "the child could not take an unprivileged account";
  EXPECT_NE(WEXITSTATUS(status), kBodyFailed) << "the unprivileged body failed (its messages are above)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace taloma::test
