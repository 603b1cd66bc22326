#pragma once

// Permission bits do not bind root, and CI runs as root: a test that needs a refusal from them
// runs its body through this, which under root forks a child that takes an unprivileged account
// and runs the body there.

#include <filesystem>
#include <functional>

namespace taloma::test {

// Runs `body` as an account without privilege: in this process when it already is one, else in
// a forked child that first hands `owned_tree` (the test's temporary home) to the account "nobody"
// (uid 65534 when it has no entry) and then drops its groups, group and user id. A failure of the
// body's own assertions, a crash or a step that cannot be taken fails the calling test. The body
// runs on the forked thread alone: it must not wait for another thread of this process.
void run_unprivileged(const std::filesystem::path& owned_tree, const std::function<void()>& body);

}  // namespace taloma::test
