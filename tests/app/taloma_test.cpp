// The real executable: a fatal start-up failure, and a run under a virtual X server.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/temp_dirs.hpp"
#include "platform/single_instance.hpp"
#include "platform/user_folders.hpp"
#include "support/ci.hpp"
#include "support/sni_host.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

#ifdef TALOMA_BINARY
constexpr const char* kTaloma = TALOMA_BINARY;
#else
constexpr const char* kTaloma = nullptr;
#endif

// A child process with its output in files.
struct Process {
  pid_t pid = -1;
  fs::path out, err;

  Process() = default;
  Process(Process&& other) noexcept : pid(std::exchange(other.pid, -1)), out(other.out), err(other.err) {}
  Process& operator=(Process&&) = delete;

  // Waits up to `timeout` for the end; the raw wait status.
  std::optional<int> wait_for(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  void kill_now() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Process() { kill_now(); }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The current environment with `set` applied; an empty value removes the variable.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || k == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [k, v] : set)
    if (!v.empty()) out.push_back(k + "=" + v);
  return out;
}

Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& logs,
              const std::string& tag, int extra_fd = -1) {
  Process p;
  p.out = logs / (tag + ".out");
  p.err = logs / (tag + ".err");
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  p.pid = ::fork();
  if (p.pid == 0) {
    int out = ::open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != extra_fd) ::close(fd);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return p;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

class Taloma : public taloma::testing::TempDirsTest {
 protected:
  void SetUp() override {
    if (!kTaloma || !fs::exists(kTaloma)) TALOMA_SKIP_OR_FAIL("taloma is not built");
    TempDirsTest::SetUp();
    logs_ = root_ / "logs";
    fs::create_directories(logs_);
  }
  void TearDown() override {
    if (xvfb_) {
      ::kill(xvfb_->pid, SIGTERM);
      if (!xvfb_->wait_for(std::chrono::seconds(30))) xvfb_->kill_now();
      xvfb_.reset();
    }
    if (!root_.empty()) TempDirsTest::TearDown();
  }

  // Starts a virtual X server; its display name (":N").
  std::optional<std::string> start_xvfb() {
    const char* xvfb = "/usr/bin/Xvfb";
    if (!fs::exists(xvfb)) return std::nullopt;
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    xvfb_.emplace(spawn({xvfb, "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                         "1280x1024x24"},
                        environment_with({}), logs_, "xvfb", fds[1]));
    ::close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    while (true) {
      int ready = ::poll(&pfd, 1, 60000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char c;
      ssize_t n = ::read(fds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) return std::nullopt;
    return ":" + number;
  }

  // Without a bus address of the test's own, none at all: GIO would otherwise start a bus for the display.
  std::vector<std::string> taloma_env(const std::string& display, const std::string& bus = "") {
    return environment_with({{"DISPLAY", display},
                             {"DBUS_SESSION_BUS_ADDRESS", bus.empty() ? "unix:path=" + (root_ / "no-bus").string() : bus},
                             {"WAYLAND_DISPLAY", ""},
                             {"HOME", dir("HOME").string()},
                             {"XDG_RUNTIME_DIR", dir("XDG_RUNTIME_DIR").string()},
                             {"XDG_CONFIG_HOME", dir("XDG_CONFIG_HOME").string()},
                             {"XDG_DATA_HOME", dir("XDG_DATA_HOME").string()},
                             {"XDG_CACHE_HOME", dir("XDG_CACHE_HOME").string()}});
  }

  fs::path logs_;
  std::optional<Process> xvfb_;
};

TEST_F(Taloma, WithoutADisplayTheBuildFailsWithStatus101) {
  Process p = spawn({kTaloma}, taloma_env(""), logs_, "taloma");
  auto status = p.wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "taloma did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 101);
  std::string err = read_text(p.err);
  EXPECT_EQ(err.rfind("error while building wevra application: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
}

// The bits of a "Sig...:" line of /proc/<pid>/status; 0 when the process is gone.
std::uint64_t signal_mask(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, 16);
  }
  return 0;
}

// A stop request in the first moments, long before the event loop runs, still ends the
// application in order with status 0 instead of killing it.
TEST_F(Taloma, AStopRequestRightAfterStartEndsInOrder) {
  auto display = start_xvfb();
  if (!display) TALOMA_SKIP_OR_FAIL("no virtual X server: " << read_text(logs_ / "xvfb.err"));
  Process early = spawn({kTaloma}, taloma_env(*display), logs_, "early");
  ASSERT_GT(early.pid, 0);
  // Sent as soon as main has blocked it or caught it: the earliest moment the program itself
  // controls (the block lasts only until the shell's handlers take over).
  const std::uint64_t term_bit = std::uint64_t{1} << (SIGTERM - 1);
  ASSERT_TRUE(wait_until([&] {
    return ((signal_mask(early.pid, "SigBlk:") | signal_mask(early.pid, "SigCgt:")) & term_bit) != 0;
  })) << "taloma never took control of SIGTERM: " << read_text(early.err);
  ASSERT_EQ(::kill(early.pid, SIGTERM), 0);
  auto status = early.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "taloma did not end on an early SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << read_text(early.err);
}

TEST_F(Taloma, RunsUnderXvfbWithTheHiddenMainWindowUntilTerminated) {
  auto display = start_xvfb();
  if (!display) TALOMA_SKIP_OR_FAIL("no virtual X server: " << read_text(logs_ / "xvfb.err"));
  auto env = taloma_env(*display);
  Process first = spawn({kTaloma}, env, logs_, "first");

  // Listening for second launches means the application was built and its loop runs.
  auto socket = taloma::platform::make_unix_single_instance(taloma::platform::make_linux_user_folders())
                    ->rendezvous("com.taloma.desktop");
  ASSERT_TRUE(wait_until([&] { return fs::exists(socket) || first.wait_for(std::chrono::seconds(0)); }))
      << read_text(first.err);
  ASSERT_GT(first.pid, 0) << "taloma ended early: " << read_text(first.err);

  // Without a session bus the tray is given up and the application runs on.
  EXPECT_TRUE(wait_until([&] { return read_text(first.out).find("[tray] Failed to initialize tray: AppError { code: \"TRAY_INITIALIZE_FAILED\"") != std::string::npos; }))
      << read_text(first.out);

  // The main window exists but is not shown.
  std::string tree;
  ASSERT_TRUE(wait_until([&] {
    Process x = spawn({"/usr/bin/xwininfo", "-root", "-tree"}, environment_with({{"DISPLAY", *display}}), logs_, "tree");
    x.wait_for(std::chrono::seconds(30));
    tree = read_text(x.out);
    return tree.find("\"Taloma\"") != std::string::npos;
  })) << tree;
  Process viewable = spawn({"/bin/sh", "-c", "xwininfo -root -tree | grep '\"Taloma\"' | awk '{print $1}' | "
                                              "while read id; do xwininfo -id $id | grep 'Map State'; done"},
                           environment_with({{"DISPLAY", *display}}), logs_, "state");
  viewable.wait_for(std::chrono::seconds(30));
  std::string states = read_text(viewable.out);
  EXPECT_NE(states.find("IsUnMapped"), std::string::npos) << states;
  EXPECT_EQ(states.find("IsViewable"), std::string::npos) << states;

  // The window carries the application's 32 by 32 icon for title bars and task switchers.
  Process icon = spawn({"/bin/sh", "-c", "xwininfo -root -tree | grep '\"Taloma\"' | awk '{print $1}' | "
                                          "while read id; do xprop -id $id _NET_WM_ICON; done"},
                       environment_with({{"DISPLAY", *display}}), logs_, "icon");
  icon.wait_for(std::chrono::seconds(30));
  const std::string icons = read_text(icon.out);
  EXPECT_NE(icons.find("Icon (32 x 32)"), std::string::npos) << icons.substr(0, 400);

  // A second launch hands over and ends with status 0; the first keeps running.
  Process second = spawn({kTaloma}, env, logs_, "second");
  auto second_status = second.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(second_status.has_value());
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0) << *second_status;
  EXPECT_FALSE(first.wait_for(std::chrono::seconds(0)).has_value());

  // SIGTERM asks for an orderly exit.
  ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
  auto status = first.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "taloma did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << read_text(first.err);

  // The window-state plugin saved the main window on the way out.
  auto saved = dir("XDG_CONFIG_HOME") / "com.taloma.desktop" / ".window-state.json";
  ASSERT_TRUE(fs::exists(saved));
  auto state = nlohmann::json::parse(read_text(saved), nullptr, false);
  EXPECT_TRUE(state.contains("main")) << state.dump();
}

// Whether a window titled "Taloma" is mapped on the display.
bool taloma_window_viewable(const std::string& display, const fs::path& logs) {
  Process x = spawn({"/bin/sh", "-c", "xwininfo -root -tree | grep '\"Taloma\"' | awk '{print $1}' | "
                                      "while read id; do xwininfo -id $id | grep 'Map State'; done"},
                    environment_with({{"DISPLAY", display}}), logs, "viewable");
  x.wait_for(std::chrono::seconds(30));
  return read_text(x.out).find("IsViewable") != std::string::npos;
}

const nlohmann::json* child_labelled(const nlohmann::json& node, const std::string& label) {
  for (const auto& c : node["children"]) {
    if (c["props"].value("label", "") == label) return &c;
  }
  return nullptr;
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// Pixels of an a(iiay) IconPixmap entry (ARGB, network order) that differ clearly from `panel`
// once laid over it.
int visible_on(const nlohmann::json& pixmap, std::array<int, 3> panel) {
  const auto& bytes = pixmap[2];
  int visible = 0;
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    const double a = bytes[i].get<int>() / 255.0;
    int diff = 0;
    for (int c = 0; c < 3; ++c) diff = std::max(diff, static_cast<int>(std::abs((bytes[i + 1 + c].get<int>() - panel[c]) * a)));
    visible += diff >= 64;
  }
  return visible;
}

// The application on Debian's own watcher, started before it, after it and restarted under it:
// the item is registered each time. The icon shows on dark and light bars, and what GTK and WebKit start
// can be stopped.
TEST_F(Taloma, TheTrayOnDebiansWatcherAndTheProgramsItStarts) {
  using nlohmann::json;
  const std::string watcher = taloma::testing::SniHost::debian_watcher();
  if (watcher.empty()) TALOMA_SKIP_OR_FAIL("no status-notifier-watcher (install haskell-status-notifier-item-utils)");
  taloma::testing::SniHost host;
  std::string why;
  if (!host.start(why)) TALOMA_SKIP_OR_FAIL(why);
  auto display = start_xvfb();
  if (!display) TALOMA_SKIP_OR_FAIL("no virtual X server: " << read_text(logs_ / "xvfb.err"));
  auto env = taloma_env(*display, host.address());
  for (const char* e : {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1", "NO_AT_BRIDGE=1"}) {
    env.push_back(e);
  }
  // One application started after the watcher, one before it; the watcher then restarts under
  // the second.
  std::optional<Process> app;
  const auto ask = [&](json command) {
    auto answer = host.request(command);
    EXPECT_FALSE(answer.contains("error")) << command.dump() << ": " << answer.dump() << "\n"
                                           << (app ? read_text(app->out) : std::string());
    return answer;
  };
  const auto start_app = [&](const std::string& tag) {
    app.emplace(spawn({kTaloma}, env, logs_, tag));
    return ask({{"cmd", "wait_name"}, {"prefix", "org.kde.StatusNotifierItem-"}, {"timeout", 90}}).value("name", "");
  };
  const auto end_app = [&] {
    ASSERT_EQ(::kill(app->pid, SIGTERM), 0);
    auto status = app->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "taloma did not end: " << read_text(app->out);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << read_text(app->err);
  };

  ask({{"cmd", "start_debian_watcher"}, {"path", watcher}});
  std::string service = start_app("after-the-watcher");
  ASSERT_FALSE(service.empty());
  EXPECT_FALSE(ask({{"cmd", "watcher_items"}, {"service", service}}).contains("error"));
  end_app();
  ask({{"cmd", "wait_vanished"}, {"name", service}, {"timeout", 60}});
  ask({{"cmd", "stop_debian_watcher"}});

  service = start_app("before-the-watcher");
  ASSERT_FALSE(service.empty());
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("watcher start " + std::to_string(start));
    ask({{"cmd", "start_debian_watcher"}, {"path", watcher}});
    ASSERT_FALSE(ask({{"cmd", "watcher_items"}, {"service", service}}).contains("error"));
    if (start < 3) ask({{"cmd", "stop_debian_watcher"}});
  }

  const json icon = ask({{"cmd", "props"}, {"service", service}})["props"]["IconPixmap"];
  ASSERT_EQ(icon.size(), 1u) << icon.dump();
  for (const auto& panel : {std::array<int, 3>{0, 0, 0}, std::array<int, 3>{0x2e, 0x34, 0x36},
                            std::array<int, 3>{0xf6, 0xf5, 0xf4}, std::array<int, 3>{255, 255, 255}}) {
    EXPECT_GT(visible_on(icon[0], panel), 20) << panel[0] << "," << panel[1] << "," << panel[2];
  }

  // A left click shows the window: its page runs in WebKit's own processes, started by the shell.
  ask({{"cmd", "method"}, {"service", service}, {"method", "Activate"}, {"x", 10}, {"y", 10}});
  EXPECT_TRUE(wait_until([&] { return taloma_window_viewable(*display, logs_); })) << read_text(app->out);
  std::vector<pid_t> children;
  ASSERT_TRUE(wait_until([&] {
    children = children_of(app->pid);
    return !children.empty();
  })) << "the shell started no process";
  const std::uint64_t stops = (std::uint64_t{1} << (SIGTERM - 1)) | (std::uint64_t{1} << (SIGINT - 1));
  for (pid_t child : children) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(signal_mask(child, "SigBlk:") & stops, 0u) << name << " (" << child << ") has stop requests blocked";
  }
  end_app();
}

TEST_F(Taloma, TheTrayOnAStatusNotifierHost) {
  using nlohmann::json;
  taloma::testing::SniHost host;
  std::string why;
  if (!host.start(why)) {
    if (taloma::testing::running_in_ci()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  auto display = start_xvfb();
  if (!display) {
    if (taloma::testing::running_in_ci()) FAIL() << "no virtual X server";
    GTEST_SKIP() << "no virtual X server: " << read_text(logs_ / "xvfb.err");
  }
  auto env = taloma_env(*display, host.address());
  // The web process cannot sandbox itself as root, and Xvfb has no GL for compositing.
  for (const char* e : {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1", "NO_AT_BRIDGE=1"}) {
    env.push_back(e);
  }
  Process app = spawn({kTaloma}, env, logs_, "taloma");
  const auto ask = [&](json command) {
    auto answer = host.request(command);
    EXPECT_FALSE(answer.contains("error")) << command.dump() << ": " << answer.dump() << "\n" << read_text(app.out);
    return answer;
  };

  // The item is on the bus before any watcher runs, and registers once one appears.
  const std::string service = ask({{"cmd", "wait_name"}, {"prefix", "org.kde.StatusNotifierItem-"}, {"timeout", 90}}).value("name", "");
  ASSERT_FALSE(service.empty());
  ask({{"cmd", "start_watcher"}});
  EXPECT_EQ(ask({{"cmd", "wait_item"}}).value("service", ""), service);

  json props = ask({{"cmd", "props"}, {"service", service}})["props"];
  EXPECT_EQ(props["Id"], "taloma-main-tray");
  EXPECT_EQ(props["Title"], "Taloma");
  EXPECT_EQ(props["ItemIsMenu"], false);
  EXPECT_EQ(props["ToolTip"][2], "Taloma · Smart · Proxy Off");
  ASSERT_EQ(props["IconPixmap"].size(), 1u);
  EXPECT_EQ(props["IconPixmap"][0][2].size(), props["IconPixmap"][0][0].get<std::size_t>() * props["IconPixmap"][0][1].get<std::size_t>() * 4);

  json root = ask({{"cmd", "layout"}, {"service", service}})["layout"];
  const auto& top = root["children"];
  ASSERT_EQ(top.size(), 8u) << root.dump();
  const auto label = [](const json& e) { return e["props"].value("label", ""); };
  const auto enabled = [](const json& e) { return e["props"].value("enabled", true); };
  EXPECT_EQ(label(top[0]), "Enable");
  EXPECT_TRUE(enabled(top[0]));
  EXPECT_EQ(top[0]["props"]["icon-name"], "network-vpn-symbolic");
  EXPECT_EQ(label(top[1]), "Pause");
  EXPECT_FALSE(enabled(top[1])) << "nothing to pause while disconnected";
  EXPECT_EQ(top[1]["props"]["children-display"], "submenu");
  EXPECT_EQ(top[1]["children"].size(), 5u);
  EXPECT_EQ(top[1]["props"]["icon-name"], "media-playback-pause-symbolic");
  EXPECT_EQ(top[2]["props"]["type"], "separator");
  EXPECT_EQ(label(top[3]), "Smart");
  ASSERT_EQ(top[3]["children"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(top[3]["children"][i]["props"]["toggle-type"], "checkmark");
    EXPECT_EQ(top[3]["children"][i]["props"].value("toggle-state", 0), i == 2 ? 1 : 0) << i;
  }
  EXPECT_EQ(top[3]["children"][2]["props"]["icon-name"], "starred-symbolic");
  EXPECT_EQ(label(top[4]), "Auto select");
  EXPECT_FALSE(enabled(top[4]));
  EXPECT_EQ(top[5]["props"]["type"], "separator");
  EXPECT_EQ(label(top[6]), "Window");
  EXPECT_EQ(label(top[7]), "Quit");
  EXPECT_EQ(top[7]["props"]["icon-name"], "window-close-symbolic");
  EXPECT_EQ(top[7]["props"]["accessible-desc"], "Quit");

  // Global: stored, and the tray redrawn with the new titles.
  const json* global = child_labelled(top[3], "Global");
  ASSERT_NE(global, nullptr);
  ask({{"cmd", "clear_signals"}});
  ask({{"cmd", "event"}, {"service", service}, {"id", (*global)["id"]}});
  ask({{"cmd", "wait_signal"}, {"member", "LayoutUpdated"}});
  root = ask({{"cmd", "layout"}, {"service", service}})["layout"];
  EXPECT_EQ(label(root["children"][3]), "Global");
  EXPECT_EQ(root["children"][3]["children"][3]["props"].value("toggle-state", 0), 1);
  EXPECT_EQ(label(root["children"][4]), "No selected node");
  ask({{"cmd", "wait_signal"}, {"member", "NewToolTip"}});
  props = ask({{"cmd", "props"}, {"service", service}})["props"];
  EXPECT_EQ(props["ToolTip"][2], "Taloma · Global · No selected node · Proxy Off");

  // A left click shows the main window.
  EXPECT_FALSE(taloma_window_viewable(*display, logs_));
  ask({{"cmd", "method"}, {"service", service}, {"method", "Activate"}, {"x", 10}, {"y", 10}});
  EXPECT_TRUE(wait_until([&] { return taloma_window_viewable(*display, logs_); })) << read_text(app.out);

  // Quit: the item leaves the bus, then the process ends with 0. (Whether its owner was still
  // connected is read by the host only when it gets to the signal, after the process may have
  // ended on a loaded machine; the backend's own test shows the release before the end.)
  const json* quit = child_labelled(root, "Quit");
  ASSERT_NE(quit, nullptr);
  ask({{"cmd", "event"}, {"service", service}, {"id", (*quit)["id"]}});
  ask({{"cmd", "wait_vanished"}, {"name", service}, {"timeout", 60}});
  auto status = app.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "taloma did not end: " << read_text(app.out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << read_text(app.err);
}

}  // namespace
