/*
 * Runs the shell's plugins against real Linux files, sockets and processes, with the app itself on
 * a test harness. A test first makes a temporary home, because the autostart, config and runtime
 * paths checked below lie under it although it is not passed to the code that finds them. A
 * builder then takes the plugin, the harness starts the app, and the test acts through the app
 * handle or as a second launch. Results are read back from the file system, from the backend's
 * window state or through a promise that the callback fulfils. The last test uses two real helper
 * processes.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "platform/login_item.hpp"
#include "platform/single_instance.hpp"
#include "platform/user_folders.hpp"
#include "shell/plugins.hpp"

namespace taloma::shell {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::Harness;
using testing::TempHome;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes a fresh object on each call, so a simulated second launch shares no memory with the
// instance held by the plugin. The two meet at the socket path alone.
std::shared_ptr<platform::SingleInstance> unix_instance() {
  return platform::make_unix_single_instance(platform::make_linux_user_folders());
}

fs::path single_instance_socket_path(const std::string& identifier) {
  return unix_instance()->rendezvous(identifier);
}

// What a second launch does: hands its arguments to the instance listening for the identifier.
bool hand_over_to_running_instance(const std::string& identifier, const std::vector<std::string>& args,
                                   const std::string& cwd) {
  return unix_instance()->hand_over(identifier, args, cwd);
}

// The shell:: qualifier in the body is needed: without it the name would find this function
// itself, which takes no argument.
std::shared_ptr<Plugin> window_state_plugin() {
  return shell::window_state_plugin(platform::make_linux_user_folders());
}

TEST(LaunchAtLoginTest, ReachableThroughTheAppHandle) {
  TempHome home;
  Harness h;
  Builder b;
  b.plugin(launch_at_login_plugin(
      platform::make_linux_login_item({"Taloma", {}, "/opt/Taloma App/taloma"}, platform::make_linux_user_folders())));
  ASSERT_TRUE(h.start(std::move(b)));
  auto l = h.handle().try_state<LaunchAtLogin>();
  ASSERT_TRUE(l);
  EXPECT_FALSE(*l->is_enabled());
  ASSERT_TRUE(l->enable());
  EXPECT_TRUE(*l->is_enabled());
  const fs::path entry = home.root() / "config" / "autostart" / "Taloma.desktop";
  // The line breaks at both ends make the search match the whole line. The path holds a space, so
  // the quotes keep it one argument.
  EXPECT_NE(read_file(entry).find("\nExec=\"/opt/Taloma App/taloma\"\n"), std::string::npos);
  ASSERT_TRUE(l->disable());
  EXPECT_FALSE(fs::exists(entry));
}

TEST(WindowStateTest, SavesOnlyGeometryAndMaximizedAndRestoresThem) {
  TempHome home;
  const fs::path file = home.root() / "config" / "com.taloma.desktop" / ".window-state.json";
  {
    Harness h;
    Builder b;
    b.plugin(window_state_plugin());
    ASSERT_TRUE(h.start(std::move(b)));
    auto w = *h.handle().get_window("main");
    ASSERT_TRUE(w.show());
    ASSERT_TRUE(w.set_size(LogicalSize{500, 800}));
    ASSERT_TRUE(w.set_position(PhysicalPosition{100, 60}));
    ASSERT_TRUE(w.maximize());
    // The window system reports the changes before this round trip returns.
    ASSERT_TRUE(h.handle().post_and_wait([] {}));
    // The app has to end before the file is read: the inner scope joins the loop and destroys the
    // harness, while the temporary home outlives it for the second start.
    h.handle().exit(0);
    h.join();
  }
  auto j = nlohmann::json::parse(read_file(file));
  ASSERT_TRUE(j.contains("main"));
  // The size and position are those set before maximizing, with the flag beside them. Comparing
  // the whole object also catches an extra key, such as visibility.
  EXPECT_EQ(j["main"], (nlohmann::json{{"width", 500}, {"height", 800}, {"x", 100}, {"y", 60}, {"maximized", true}}));

  Harness h;
  Builder b;
  b.plugin(window_state_plugin());
  ASSERT_TRUE(h.start(std::move(b)));
  auto st = h.backend->window_state("main");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->inner, (PhysicalSize{500, 800}));
  EXPECT_EQ(st->position, (PhysicalPosition{100, 60}));
  EXPECT_TRUE(st->maximized);
  EXPECT_FALSE(st->visible);  // visibility is never restored
}

TEST(WindowStateTest, OffscreenPositionIsNotRestored) {
  TempHome home;
  const fs::path dir = home.root() / "config" / "com.taloma.desktop";
  fs::create_directories(dir);
  std::ofstream(dir / ".window-state.json")
      << R"({"main":{"width":420,"height":740,"x":9000,"y":9000,"maximized":false}})";
  Harness h;
  Builder b;
  b.plugin(window_state_plugin());
  ASSERT_TRUE(h.start(std::move(b)));
  auto st = h.backend->window_state("main");
  // Size and position are judged apart: 420 by 740 comes from the file, while 9000, 9000 gives way
  // to a place on the screen.
  EXPECT_EQ(st->inner, (PhysicalSize{420, 740}));
  EXPECT_EQ(st->position, (PhysicalPosition{760, 160}));
}

TEST(SingleInstanceTest, HandOverReachesCallbackOnMainThread) {
  TempHome home;
  Harness h;
  // A promise takes one value, so a second call of the callback would throw from set_value.
  std::promise<std::tuple<std::vector<std::string>, std::string, bool>> got;
  Builder b;
  b.plugin(single_instance_plugin(unix_instance(), [&](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
    got.set_value({args, cwd, app.is_main_thread()});
  }));
  ASSERT_TRUE(h.start(std::move(b)));
  const auto socket = single_instance_socket_path("com.taloma.desktop");
  EXPECT_EQ(socket, home.root() / "run" / "com.taloma.desktop.sock");
  ASSERT_TRUE(hand_over_to_running_instance("com.taloma.desktop", {"taloma", "--flag"}, "/some/where"));
  // The future may be taken after the callback has run, since the promise keeps the value until
  // then.
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [args, cwd, on_main] = f.get();
  EXPECT_EQ(args, (std::vector<std::string>{"taloma", "--flag"}));
  EXPECT_EQ(cwd, "/some/where");
  EXPECT_TRUE(on_main);
}

TEST(SingleInstanceTest, NoRunningInstanceMeansNoHandOver) {
  TempHome home;
  const auto socket = single_instance_socket_path("com.taloma.desktop");
  EXPECT_FALSE(hand_over_to_running_instance("com.taloma.desktop", {"x"}, "/"));
  // A plain file at the socket path has no listener behind it, so the launch must go on as if it
  // were the first.
  std::ofstream(socket) << "stale";
  EXPECT_FALSE(hand_over_to_running_instance("com.taloma.desktop", {"x"}, "/"));
}

TEST(SingleInstanceTest, StaleSocketOfACrashedInstanceDoesNotStopTheStart) {
  TempHome home;
  const auto socket = single_instance_socket_path("com.taloma.desktop");
  {
    // Bound and then abandoned, as a crashed instance leaves it.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    // Closing a bound Unix socket leaves its file behind, and a new bind to the same path fails
    // while the file is there. The start below has to get past that.
    ASSERT_TRUE(fs::exists(socket));
  }
  Harness h;
  std::promise<std::vector<std::string>> got;
  Builder b;
  b.plugin(single_instance_plugin(unix_instance(),
      [&](const AppHandle&, std::vector<std::string> args, std::string) { got.set_value(args); }));
  ASSERT_TRUE(h.start(std::move(b)));
  ASSERT_TRUE(hand_over_to_running_instance("com.taloma.desktop", {"taloma", "again"}, "/"));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"taloma", "again"}));
}

// A listener of another user at our socket path (a shared /tmp) must not take our launch:
// the second launch would end with status 0 and nothing would show up.
TEST(SingleInstanceTest, SocketOfAnotherUserIsNotHandedTheLaunch) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  TempHome home;
  // The child runs under another user id, so it needs the right to pass through the home folder,
  // and write access to "run" to put a socket there.
  fs::permissions(home.root(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(home.root() / "run", fs::perms::all);
  const auto socket = single_instance_socket_path("com.taloma.desktop");
  // The child writes one byte after listen() has succeeded, so the hand-over below cannot come too
  // early and fail merely for lack of a listener.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t other = ::fork();
  if (other == 0) {
    // The other user's "instance": takes whatever comes and confirms it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    // A runtime folder open to all is not used as it is: the socket goes into a folder of ours
    // in it, which the other user makes first here.
    if (socket.parent_path() != home.root() / "run") (void)::mkdir(socket.parent_path().c_str(), 0777);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    // This loop has no end of its own; the parent kills the child once the check is done.
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      (void)!::write(c, "ok\n", 3);
      ::close(c);
    }
  }
  ::close(ready[1]);
  ASSERT_GT(other, 0);
  char r = 0;
  // The parent has closed its own write end, so a child that exits early gives end of file here,
  // and the read returns 0 instead of blocking.
  const bool listening = ::read(ready[0], &r, 1) == 1;
  ::close(ready[0]);
  if (!listening) {
    ::waitpid(other, nullptr, 0);
    FAIL() << "the other user could not listen";
  }
  // The listener would confirm with "ok", so false here means that the launch was withheld and not
  // that nobody answered.
  EXPECT_FALSE(hand_over_to_running_instance("com.taloma.desktop", {"taloma"}, "/secret/folder"));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// Starts argv[0] in `cwd` and returns without waiting; the caller reaps the child with
// wait_exit(). execv does not search PATH, so argv[0] must be a path, and it passes on the
// environment, which lets the child find the same temporary home. The child ends with 126 when the
// folder cannot be entered and 127 when the program cannot be run; a failed fork returns -1.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& cwd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    // execv needs the list to end with a null pointer.
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

// Gives the exit status, or -1 when waiting fails or a signal ended the process, so a crash is not
// taken for status 0.
int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstanceTest, SecondProcessHandsOverAndExitsZero) {
  TempHome home;
  const fs::path out = home.root() / "out";
  const fs::path work = home.root() / "work dir";
  fs::create_directories(out);
  fs::create_directories(work);
  const std::string helper = TALOMA_INSTANCE_HELPER;

  pid_t first = spawn({helper, out.string()}, home.root());
  ASSERT_GT(first, 0);
  const auto socket = single_instance_socket_path("com.taloma.desktop");
  ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
  // The socket alone does not show that the first instance is through its setup. The marker
  // carries its process id, which also tells it from a marker of the second one.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().filename() == "setup-" + std::to_string(first)) return true;
    }
    return false;
  }));

  // Runs in a different folder from the first, so the "cwd" received can only match if it is the
  // sender's.
  pid_t second = spawn({helper, out.string(), "--from", "second"}, work);
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_FALSE(fs::exists(out / ("setup-" + std::to_string(second))));  // ended before its setup hook

  EXPECT_EQ(wait_exit(first), 0);  // the callback of the first one ends it
  auto j = nlohmann::json::parse(read_file(out / "received.json"));
  EXPECT_EQ(j["args"], (nlohmann::json{helper, out.string(), "--from", "second"}));
  EXPECT_EQ(j["cwd"], work.string());
  EXPECT_EQ(j["main_thread"], true);
  // An orderly end removes the socket file, unlike the abandoned one in the test above.
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace taloma::shell
