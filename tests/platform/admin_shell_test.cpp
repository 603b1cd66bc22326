/*
 * Runs one set of expectations against three ways of running a script with administrator rights:
 * pkexec, osascript and an in-process fake. Fake programs stand in for the two real ones, so both
 * platform shells are tested on the same machine without a prompt. The plain tests after the
 * contract pin what only the program-backed shells have: the exact arguments, the result when the
 * program is missing, and the quoting of the text they pass on.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/admin_shell.hpp"
#include "platform/shell_text.hpp"
#include "support/fake_admin_shell.hpp"
#include "support/fake_programs.hpp"

namespace taloma::platform {
namespace {

namespace fs = std::filesystem;

struct Backend {
  const char* name;
  std::function<std::unique_ptr<AdminShell>()> make;
  const char* dismiss_knob;  // empty for the in-process fake
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class AdminShellContract : public ::testing::TestWithParam<Backend> {
 protected:
  // Must stay above shell: members are built in declaration order, so the fake programs exist
  // before make() runs.
  test::FakePrograms fakes;
  std::unique_ptr<AdminShell> shell = GetParam().make();

  void dismiss() {
    // The in-process fake has a flag to set, whereas the others are told to dismiss through a knob
    // their fake program reads.
    if (auto* fake = dynamic_cast<test::FakeAdminShell*>(shell.get())) {
      fake->dismiss = true;
    } else {
      fakes.set_knob(GetParam().dismiss_knob);
    }
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Quotes, backslashes, dollars and a line feed reach the shell as written.
TEST_P(AdminShellContract, RunsTheScriptAsWritten) {
  // The space and single quotes in the file name also put shell_single_quote to the test.
  const fs::path out = fakes.root() / "out 'x'.txt";
  // The shell receives "a\\b \"q\" \$HOME" and, inside double quotes, reduces it to a\b "q" $HOME.
  // One lost or added level of escaping would change the file, for instance by expanding HOME.
  const std::string script = "printf '%s' \"a\\\\b \\\"q\\\" \\$HOME\" > " + shell_single_quote(out.string()) +
                             " && echo done\nexit 0";
  AdminRun run = shell->run_script(script);
  ASSERT_TRUE(run.output);
  EXPECT_TRUE(core::exited_with(*run.output, 0));
  EXPECT_EQ(run.output->stdout_bytes, "done\n");
  EXPECT_EQ(read(out), "a\\b \"q\" $HOME");
}

TEST_P(AdminShellContract, DismissedPromptIsAFinishedNonZeroRun) {
  const fs::path marker = fakes.root() / "ran";
  dismiss();
  AdminRun run = shell->run_script("touch " + shell_single_quote(marker.string()));
  // A dismissed prompt still has an output, unlike a program that could not be started; the absent
  // marker shows that the script never ran.
  ASSERT_TRUE(run.output);
  EXPECT_FALSE(core::exited_with(*run.output, 0));
  EXPECT_FALSE(fs::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(
    Backends, AdminShellContract,
    ::testing::Values(Backend{"pkexec", make_linux_admin_shell, "pkexec_dismiss"},
                      Backend{"osascript", make_macos_admin_shell, "osascript_dismiss"},
                      Backend{"fake", [] { return std::make_unique<test::FakeAdminShell>(); }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdminShell, BackendsRunTheirProgramWithTheScript) {
  test::FakePrograms fakes;
  const std::string script = "echo \"a\\b\"";

  AdminRun linux_run = make_linux_admin_shell()->run_script(script);
  EXPECT_EQ(linux_run.program, fakes.env->pkexec);
  EXPECT_EQ(linux_run.name, "pkexec");
  EXPECT_EQ(linux_run.args, (std::vector<std::string>{"/bin/bash", "-c", script}));

  AdminRun mac_run = make_macos_admin_shell()->run_script(script);
  EXPECT_EQ(mac_run.program, fakes.env->osascript);
  EXPECT_EQ(mac_run.name, "osascript");
  // The script becomes an AppleScript string literal, so each quote gains a backslash and the one
  // in a\b is doubled.
  EXPECT_EQ(mac_run.args, (std::vector<std::string>{
                              "-e", R"(do shell script "echo \"a\\b\"" with administrator privileges with prompt "VPN TUN")"}));

  EXPECT_EQ(fakes.calls(), (std::vector<test::FakePrograms::Call>{{"pkexec", "/bin/bash", "-c", script},
                                                                  {"osascript", "-e", mac_run.args[1]}}));
}

TEST(AdminShell, MissingProgramGivesNoResult) {
  test::FakePrograms fakes;
  fakes.env->pkexec = (fakes.root() / "no-pkexec").string();
  fakes.env->osascript = (fakes.root() / "no-osascript").string();
  fakes.apply();
  // Output stays empty here, so callers can tell a failed launch from a non-zero exit.
  EXPECT_FALSE(make_linux_admin_shell()->run_script("true").output);
  EXPECT_FALSE(make_macos_admin_shell()->run_script("true").output);
}

TEST(ShellText, QuotingAndReplacement) {
  // A single quote cannot appear inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened. The empty string must still give '' or the argument would
  // vanish.
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_single_quote(""), "''");
  EXPECT_EQ(replace_char_with_str("a.b.c", '.', "_"), "a_b_c");
  // Backslashes first, so the ones added for quotes are not doubled again.
  EXPECT_EQ(admin_apple_script(R"(a\"b)"),
            R"(do shell script "a\\\"b" with administrator privileges with prompt "VPN TUN")");
}

}  // namespace
}  // namespace taloma::platform
