// `scripts/run --demo` as a newcomer meets it, through the same entry point (the taloma_demo
// launcher that the script builds and starts): on a virtual display with a stand-in tray host on a
// private session bus. The printed account is typed into the window through XTest; the connect
// and the quit are the tray's menu over D-Bus; a loopback page is fetched through the engine's
// inbound with libcurl. Afterwards every process the launcher started has ended and nothing was
// written outside the demo's throwaway home, which is gone too.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/xvfb.hpp"
#include "support/child_process.hpp"
#include "support/sni_host.hpp"
#include "support/temp_home.hpp"
#include "e2e/x_person.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path under `root`, relative, with the folders marked by a trailing slash.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
  }
  return out;
}

// The launcher as a child of the test, its output in a file; the test reaps whatever it reaps.
struct Launcher {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
  std::optional<int> status;

  void start(const fs::path& logs) {
    out = logs / "demo.out";
    err = logs / "demo.err";
    pid = ::fork();
    if (pid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::execl(TALOMA_DEMO, TALOMA_DEMO, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // The first match of `pattern` in the output within `limit`.
  std::optional<std::smatch> wait_line(const std::regex& pattern, std::string& text, std::chrono::seconds limit) {
    std::smatch match;
    const bool found = taloma::test::wait_until(
        [&] {
          text = read_text(out);
          return std::regex_search(text, match, pattern);
        },
        limit);
    if (!found) return std::nullopt;
    return match;
  }
  std::string output() const { return read_text(out) + "\n--- its standard error ---\n" + read_text(err); }
  ~Launcher() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Every process below `root` at this moment.
std::set<pid_t> descendants_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::set<pid_t> out{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (out.count(ppid) != 0 && out.insert(pid).second) grew = true;
    }
  }
  out.erase(root);
  return out;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// GET `url` through the HTTP proxy `proxy`: the status and the body.
std::pair<long, std::string> fetch_through(const std::string& proxy, const std::string& url) {
  std::string body;
  long status = 0;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return {status, body};
}

const json* child_labelled(const json& node, const std::string& label) {
  for (const auto& c : node["children"]) {
    if (c["props"].value("label", "") == label) return &c;
  }
  return nullptr;
}

class DemoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The private bus stands in for the desktop's session: it starts before the test's own HOME,
    // so what it activates (the accessibility bus) writes where a desktop's would.
    std::string why;
    if (!host_.start(why)) TALOMA_SKIP_OR_FAIL(why);
    if (!display_.start(why)) TALOMA_SKIP_OR_FAIL(why);
    person_.emplace(std::getenv("DISPLAY"));
    ASSERT_TRUE(person_->connected());
    // Orphans of the launcher's tree come to the test, so none can slip away unseen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path tmp = fs::temp_directory_path();
    logs_.emplace("taloma-demo-logs", tmp);
    outside_.emplace("taloma-demo-outside", tmp);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", host_.address().c_str(), 1);
    outside_before_ = tree_of(outside_->root());
  }
  void TearDown() override {
    launcher_.reset();
    outside_.reset();
    logs_.reset();
  }

  json ask(const json& command) {
    auto answer = host_.request(command);
    EXPECT_FALSE(answer.contains("error")) << command.dump() << ": " << answer.dump() << "\n" << launcher_->output();
    return answer;
  }
  json menu() { return ask({{"cmd", "layout"}, {"service", service_}})["layout"]; }
  // Chooses the tray menu's entry labelled `label`. The menu is built again whenever the state
  // changes (a connection, a traffic title), and an id read before that is gone: then it is read again.
  void choose(const std::string& label) {
    json answer;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const json root = menu();
      const json* entry = child_labelled(root, label);
      ASSERT_NE(entry, nullptr) << label << " in " << root.dump();
      answer = host_.request({{"cmd", "event"}, {"service", service_}, {"id", (*entry)["id"]}});
      if (!answer.contains("error")) return;
    }
    FAIL() << label << ": " << answer.dump() << "\n" << launcher_->output();
  }

  // Starts the launcher, reads the account and the home it prints, and waits for its tray item.
  void start_demo() {
    launcher_.emplace();
    launcher_->start(logs_->root());
    std::string text;
    const auto account = launcher_->wait_line(
        std::regex(R"(  e-mail: +(\S+)\n  password: +(\S+)\n[\s\S]*  home: +(\S+)\n  data: +([^\n]+)\n)"), text,
        std::chrono::seconds(60));
    ASSERT_TRUE(account) << launcher_->output();
    email_ = (*account)[1];
    password_ = (*account)[2];
    home_ = (*account)[3].str();
    data_ = (*account)[4].str();
    EXPECT_EQ(home_.parent_path(), outside_->tmp_dir()) << "the home is made in the temporary folder";
    service_ = ask({{"cmd", "wait_name"}, {"prefix", "org.kde.StatusNotifierItem-"}, {"timeout", 90}}).value("name", "");
    ASSERT_FALSE(service_.empty());
    ask({{"cmd", "start_watcher"}});
    ASSERT_EQ(ask({{"cmd", "wait_item"}}).value("service", ""), service_);
  }

  // Types the printed account into the sign-in view, connects from the tray and fetches the
  // printed page through the printed inbound.
  void sign_in_connect_and_fetch() {
    // The window is shown once the page has mounted.
    std::optional<taloma::e2e::XPerson::Window> window;
    ASSERT_TRUE(taloma::test::wait_until([&] { return (window = person_->find_window("Taloma")).has_value(); },
                                         std::chrono::seconds(90)))
        << launcher_->output();
    // The tray's menu tells a signed-in account by its nodes, listed under "Auto select".
    const auto signed_in = [&] {
      const json root = menu();
      const json* automatic = child_labelled(root, "Auto select");
      return automatic != nullptr && (*automatic)["children"].size() == 6;
    };
    ASSERT_FALSE(signed_in());
    // As a person would: a click above the form, Tab to the e-mail field, the account, Enter. The
    // page may still be on its start view at the first try.
    bool in = false;
    for (int attempt = 0; attempt < 4 && !in; ++attempt) {
      person_->click(window->x + static_cast<int>(window->width / 2), window->y + static_cast<int>(window->height / 12));
      person_->press(taloma::e2e::XPerson::Key::Tab);
      person_->select_all();
      person_->type(email_);
      person_->press(taloma::e2e::XPerson::Key::Tab);
      person_->select_all();
      person_->type(password_);
      person_->press(taloma::e2e::XPerson::Key::Return);
      in = taloma::test::wait_until(signed_in, std::chrono::seconds(15));
    }
    ASSERT_TRUE(in) << "the typed account did not sign in\n" << launcher_->output();

    // In System Proxy mode the engine comes from the mirror and starts; the launcher prints its inbound.
    ASSERT_NO_FATAL_FAILURE(choose("Enable"));
    std::string text;
    const auto connected = launcher_->wait_line(std::regex(R"(Connected\. Try: curl -x (\S+) (\S+)\n)"), text,
                                                std::chrono::seconds(90));
    ASSERT_TRUE(connected) << launcher_->output();
    const auto [status, body] = fetch_through((*connected)[1], (*connected)[2]);
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("Hello from the Taloma demo"), std::string::npos) << body;

    // What the demo writes is in its home: the data folder with the engine, and the system proxy
    // in the home's own settings keyfile.
    EXPECT_TRUE(fs::is_directory(data_ / "sing-box"));
    const fs::path keyfile = home_ / "config" / "glib-2.0" / "settings" / "keyfile";
    EXPECT_TRUE(taloma::test::wait_until([&] { return read_text(keyfile).find("mode='manual'") != std::string::npos; }))
        << read_text(keyfile);
  }

  // Waits for the launcher's end; then every process in `started` has ended, the home is gone and
  // nothing else was written.
  void expect_clean_end(const std::set<pid_t>& started) {
    Launcher& launcher = *launcher_;
    const auto end = Clock::now() + std::chrono::seconds(90);
    while (!launcher.status && Clock::now() < end) {
      int raw = 0;
      const pid_t reaped = ::waitpid(-1, &raw, WNOHANG);
      if (reaped == launcher.pid) launcher.status = raw;
      if (reaped <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(launcher.status) << "the launcher did not end\n" << launcher.output();
    EXPECT_TRUE(WIFEXITED(*launcher.status) && WEXITSTATUS(*launcher.status) == 0) << *launcher.status;
    EXPECT_NE(read_text(launcher.out).find("The demo has ended; its home is removed."), std::string::npos)
        << launcher.output();
    // Orphans that ended after the launcher are the test's to reap.
    const auto all_gone = [&] {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      for (pid_t pid : started) {
        if (process_exists(pid)) return false;
      }
      return true;
    };
    EXPECT_TRUE(taloma::test::wait_until(all_gone, std::chrono::seconds(15)));
    for (pid_t pid : started) EXPECT_FALSE(process_exists(pid)) << pid << " is still running";
    EXPECT_FALSE(fs::exists(home_));
    EXPECT_EQ(tree_of(outside_->root()), outside_before_) << "written outside the demo's home";
  }

  taloma::testing::SniHost host_;
  taloma::shell::testing::VirtualDisplay display_;
  std::optional<taloma::e2e::XPerson> person_;
  std::optional<taloma::test::TempHome> logs_;
  std::optional<taloma::test::TempHome> outside_;
  std::set<std::string> outside_before_;
  std::optional<Launcher> launcher_;
  std::string service_;
  std::string email_;
  std::string password_;
  fs::path home_;
  fs::path data_;
};

TEST_F(DemoRun, SignsInConnectsCarriesAPageAndQuitsFromTheTrayLeavingNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(start_demo());
  ASSERT_NO_FATAL_FAILURE(sign_in_connect_and_fetch());
  const std::set<pid_t> started = descendants_of(launcher_->pid);
  EXPECT_GE(started.size(), 4u) << "the fakes, the application, its web processes and the engine";
  ASSERT_NO_FATAL_FAILURE(choose("Quit"));
  expect_clean_end(started);
}

// The terminal's Ctrl+C reaches the launcher alone (its children have process groups of their
// own): it hands the application one stop request and ends the rest after it.
TEST_F(DemoRun, CtrlCWhileConnectedEndsTheApplicationTheEngineAndTheFakes) {
  ASSERT_NO_FATAL_FAILURE(start_demo());
  ASSERT_NO_FATAL_FAILURE(sign_in_connect_and_fetch());
  const std::set<pid_t> started = descendants_of(launcher_->pid);
  ASSERT_EQ(::kill(launcher_->pid, SIGINT), 0);
  expect_clean_end(started);
}

}  // namespace
