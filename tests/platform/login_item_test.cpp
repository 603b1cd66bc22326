/*
 * Checks starting the application at login, through an XDG autostart entry on Linux and a launch
 * agent on macOS. One contract runs against both and against a fake that keeps no file, with each
 * backend supplying its item, the place of its entry and the expected text. Every test that
 * touches files gets its own temporary home. The later tests call the text builders directly, for
 * quoting, icons, XML escapes and input that must be refused.
 */
#include "platform/login_item.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/user_folders.hpp"
#include "support/fake_login_item.hpp"
#include "support/temp_home.hpp"

namespace taloma::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One way of providing a login item. The tests ask entry first and skip the file checks when it
// returns nothing, so text is only compared for backends that write a file.
struct Backend {
  std::string name;
  std::function<std::shared_ptr<LoginItem>(LoginItemConfig)> make;
  // Where the entry lies in a temporary home; none for the fake, which keeps no file.
  std::function<std::optional<fs::path>(const test::TempHome&)> entry;
  // The entry's text for a config.
  std::function<core::Result<std::string>(const LoginItemConfig&)> text;
};
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class LoginItemContract : public ::testing::TestWithParam<Backend> {};

TEST_P(LoginItemContract, OnOffAndOffAgain) {
  test::TempHome home;
  auto item = GetParam().make(LoginItemConfig{});
  // Checks that the query itself succeeded before the next line dereferences its result.
  ASSERT_TRUE(item->is_enabled());
  EXPECT_FALSE(*item->is_enabled());
  ASSERT_TRUE(item->set_enabled(true));
  EXPECT_TRUE(*item->is_enabled());
  ASSERT_TRUE(item->set_enabled(true));  // already on
  EXPECT_TRUE(*item->is_enabled());
  if (auto entry = GetParam().entry(home)) {
    // The running executable, when no program is given.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(read_file(*entry).find(exe), std::string::npos) << read_file(*entry);
    EXPECT_EQ(read_file(*entry), *GetParam().text(LoginItemConfig{}));
    // The entry must be exactly mode 0644: writable by its owner and readable by all. The mask
    // drops any bits outside the permission set.
    EXPECT_EQ(fs::status(*entry).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  ASSERT_TRUE(item->set_enabled(false));
  EXPECT_FALSE(*item->is_enabled());
  // Switching off is idempotent: an entry that is already gone counts as success, not as a failed
  // removal.
  EXPECT_TRUE(item->set_enabled(false));  // already off
  if (auto entry = GetParam().entry(home)) {
    EXPECT_FALSE(fs::exists(*entry));
  }
}

// Eight threads make 40 calls each, so 320 enables compete for one entry. Replacing the file must
// neither fail nor leave a mix of two writes.
TEST_P(LoginItemContract, ConcurrentEnablesAllSucceedAndLeaveOneWholeEntry) {
  test::TempHome home;
  const LoginItemConfig config{"Taloma", {}, "/opt/taloma/taloma"};
  auto item = GetParam().make(config);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        // Failures are counted here and checked after the joins, which keeps the assertions on the
        // main thread.
        if (!item->set_enabled(true)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(*item->is_enabled());
  if (auto entry = GetParam().entry(home)) {
    EXPECT_EQ(read_file(*entry), *GetParam().text(config));
    for (const auto& e : fs::directory_iterator(entry->parent_path())) {
      EXPECT_EQ(e.path().filename(), entry->filename());  // no temporary file left behind
    }
  }
}

// A file where the entry's folder should be: the switch fails and is not reported as on.
TEST_P(LoginItemContract, UnwritableFolderFailsWithAReason) {
  test::TempHome home;
  auto entry = GetParam().entry(home);
  if (!entry) return;  // the fake keeps no file
  // Creates only the grandparent, so that the parent's name is still free to be taken by a regular
  // file.
  fs::create_directories(entry->parent_path().parent_path());
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // item is used.
  std::ofstream(entry->parent_path()) << "not a folder";
  auto item = GetParam().make(LoginItemConfig{"Taloma", {}, "/opt/taloma/taloma"});
  auto on = item->set_enabled(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().code, kLoginItemFailed);
  EXPECT_FALSE(on.error().message.empty());
  auto enabled = item->is_enabled();
  // Either answer is accepted, an error or "off", as long as the failed switch does not read as
  // on.
  EXPECT_TRUE(!enabled || !*enabled);
}

TEST_P(LoginItemContract, RelativeProgramIsRefused) {
  test::TempHome home;
  if (!GetParam().entry(home)) return;  // the fake writes no program
  auto item = GetParam().make(LoginItemConfig{"Taloma", {}, "taloma"});
  auto on = item->set_enabled(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message, "the program path is not absolute");
  // The refusal must come before anything is written, or the item would now read as on.
  EXPECT_FALSE(*item->is_enabled());
}

INSTANTIATE_TEST_SUITE_P(
    Backends, LoginItemContract,
    ::testing::Values(
        Backend{"linux",
                [](LoginItemConfig c) { return make_linux_login_item(std::move(c), make_linux_user_folders()); },
                [](const test::TempHome& h) -> std::optional<fs::path> {
                  // The path is fixed, so a default config and one that names Taloma must both end
                  // up at this entry.
                  return h.config_dir() / "autostart" / "Taloma.desktop";
                },
                [](const LoginItemConfig& c) { return xdg_autostart_entry(c); }},
        Backend{"macos", [](LoginItemConfig c) { return make_macos_login_item(std::move(c)); },
                [](const test::TempHome& h) -> std::optional<fs::path> {
                  return h.root() / "Library" / "LaunchAgents" / "Taloma.plist";
                },
                [](const LoginItemConfig& c) { return launch_agent_plist(c); }},
        Backend{"fake", [](LoginItemConfig) { return std::make_shared<test::FakeLoginItem>(); },
                [](const test::TempHome&) -> std::optional<fs::path> { return std::nullopt; },
                [](const LoginItemConfig&) -> core::Result<std::string> { return std::string(); }}),
    [](const auto& info) { return info.param.name; });

// A program path and its quoted form. The expected values are raw strings, so their backslashes
// are the ones in the file, and the outer double quotes belong to the value.
struct QuoteCase {
  std::string in;
  std::string out;  // as written in the file
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.in; }

// Two layers of escaping apply. Quoting the argument puts a backslash before a double quote,
// backtick, dollar or backslash, and the string value then doubles every backslash. So a"b becomes
// a\"b and then a\\"b, while a single backslash grows to two and then four. A percent sign is
// doubled instead, since a single one starts a field code.
class DesktopExecQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(DesktopExecQuote, QuotesAndEscapes) {
  auto q = desktop_exec_quote(GetParam().in);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Table, DesktopExecQuote,
                         ::testing::Values(QuoteCase{"/opt/taloma/taloma", R"("/opt/taloma/taloma")"},
                                           QuoteCase{"/opt/My Apps/taloma", R"("/opt/My Apps/taloma")"},
                                           QuoteCase{R"(/o/a"b)", R"("/o/a\\"b")"},
                                           QuoteCase{"/o/$HOME`x`", R"("/o/\\$HOME\\`x\\`")"},
                                           QuoteCase{R"(/o/back\slash)", R"("/o/back\\\\slash")"},
                                           QuoteCase{"/o/100%", R"("/o/100%%")"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// A key's value ends with its line, so a raw line break would cut the command short and start a
// new line in the entry.
TEST(DesktopExecQuoteErrors, LineBreakRefused) { EXPECT_FALSE(desktop_exec_quote("/o/a\nb")); }

TEST(XdgAutostartEntry, NamesTheApplicationAndQuotesTheProgram) {
  auto text = xdg_autostart_entry({"Taloma", {"--hidden"}, "/opt/Taloma App/taloma"});
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[Desktop Entry]\n"));
  EXPECT_NE(text->find("\nName=Taloma\n"), std::string::npos);
  // Each argument is quoted on its own, so the space in the program's path does not split it. The
  // line feeds on both sides make the match cover the whole line.
  EXPECT_NE(text->find("\nExec=\"/opt/Taloma App/taloma\" \"--hidden\"\n"), std::string::npos) << *text;
  EXPECT_FALSE(xdg_autostart_entry({"Tal\noma", {}, "/opt/taloma"}));
}

TEST(XdgAutostartEntry, CarriesTheApplicationIcon) {
  test::TempHome home;
  // Only the path is needed: the program file itself is never created.
  const auto program = home.root() / "opt" / "taloma";
  // No icon file beside the program: the icon theme's name.
  auto text = xdg_autostart_entry({"Taloma", {}, program.string()});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nIcon=com.taloma.desktop\n"), std::string::npos) << *text;
  // The icon shipped beside the program, by its path.
  const auto icon = program.parent_path() / kAppIconFile;
  std::filesystem::create_directories(icon.parent_path());
  std::ofstream(icon) << "png";
  // The config is the same as before, so only the new file can explain the different icon. Its
  // content is not a real image, which shows that being there is enough.
  text = xdg_autostart_entry({"Taloma", {}, program.string()});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nIcon=" + icon.string() + "\n"), std::string::npos) << *text;
}

TEST(LaunchAgentPlist, LabelArgumentsAndRunAtLoadWithXmlEscapes) {
  auto text = launch_agent_plist({"Taloma", {"a&b"}, "/Applications/T <1>.app/Contents/MacOS/\"T\""});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("<key>Label</key>\n  <string>Taloma</string>"), std::string::npos) << *text;
  // The program comes first in the array and the arguments follow, with markup characters and
  // double quotes written as entities.
  EXPECT_NE(text->find("<array>\n    <string>/Applications/T &lt;1&gt;.app/Contents/MacOS/&quot;T&quot;</string>\n"
                       "    <string>a&amp;b</string>\n  </array>"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("<key>RunAtLoad</key>\n  <true/>"), std::string::npos);
  // XML 1.0 cannot hold the character U+0001 even as a reference, so there is nothing to escape it
  // to and the builder has to fail.
  EXPECT_FALSE(launch_agent_plist({"Taloma", {"a\x01"}, "/opt/taloma"}));
}

}  // namespace
}  // namespace taloma::platform
