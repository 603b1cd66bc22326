// `scripts/run --demo`: the whole application against the tests' loopback stand-ins, in a
// throwaway home. A development tool built with the tests, never shipped.
//
//   taloma_demo                        the launcher: makes the home, starts the fakes process, a
//                                      SOCKS5 relay that every demo node leads to and a page to
//                                      fetch through the proxy, prints the account, runs the
//                                      application below and ends everything when it ends or on
//                                      Ctrl+C, then removes the home.
//   taloma_demo --app MIRROR CA OPENER the application itself (demo_app.hpp); started by the
//                                      launcher only.
//
// The launcher's lines are for people and for the demo's own test alike:
//   "  e-mail:    <address>", "  password:  <password>", "  home:      <folder>",
//   "  data:      <folder>", and once the engine listens "Connected. Try: curl -x <proxy> <page>".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/demo_account.hpp"
#include "e2e/demo_app.hpp"
#include "e2e/demo_home.hpp"
#include "support/relay_proxy.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPageText =
    "Hello from the Taloma demo. This page is served on loopback by the demo launcher, and it reached you "
    "through Taloma's proxy.\n";

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void complain(const std::string& line) {
  std::fputs(("taloma demo: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A child in a process group of its own, so that the terminal's Ctrl+C reaches the launcher
// alone and every child is ended in order; it gets SIGTERM should the launcher die first.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) ::_exit(1);
  const int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  if (out_fd >= 0) ::dup2(out_fd, 1);
  if (err_fd >= 0) ::dup2(err_fd, 2);
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Waits up to `limit` for `pid`; its raw status.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// The tests' fakes process: the account service, the mirrors and the avatar service.
struct Fakes {
  pid_t pid = -1;
  std::string control;
  std::string ca;
  std::string mirror;

  bool start(const fs::path& log, std::string& why) {
    int out[2];
    if (::pipe(out) != 0) {
      why = "pipe failed";
      return false;
    }
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid = spawn({TALOMA_E2E_FAKES}, out[1], err);
    ::close(out[1]);
    if (err >= 0) ::close(err);
    std::string text;
    const std::regex line(R"(TALOMA_FAKES_LISTENING (\S+) (\S+) (\S+)\n)");
    std::smatch match;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!std::regex_search(text, match, line) && Clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (!std::regex_search(text, match, line)) {
      why = "the fakes did not start: " + read_text(log);
      return false;
    }
    control = match[1];
    ca = match[2];
    mirror = match[3];
    return true;
  }

  bool post(const std::string& path, const json& body) const {
    auto res = httplib::Client(control).Post(path, body.dump(), "application/json");
    return res && res->status == 200;
  }

  void stop() {
    if (pid <= 0) return;
    (void)httplib::Client(control).Post("/exit", "", "application/json");
    if (!wait_for(pid, std::chrono::seconds(10))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

// The mixed inbound of the engine that runs now, from its state file: "127.0.0.1:port", or empty.
std::string listening_inbound(const fs::path& state_file, long long& engine_pid) {
  const json state = json::parse(read_text(state_file), nullptr, false);
  if (!state.is_object() || state.contains("stopped_by")) return {};
  const json& mixed = state.value("mixed", json::array());
  if (!mixed.is_array() || mixed.empty() || !mixed[0].is_object()) return {};
  engine_pid = state.value("pid", 0LL);
  return mixed[0].value("listen", "");
}

int run_launcher(const std::string& self) {
  // Everything the launcher waits for comes in through sigtimedwait; every thread inherits the block.
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&waited, sig);
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);

  if (env_or_empty("DISPLAY").empty() && env_or_empty("WAYLAND_DISPLAY").empty()) {
    complain("the application needs a graphical session, and neither DISPLAY nor WAYLAND_DISPLAY is set");
    return 1;
  }
  taloma::e2e::DemoHome home;
  std::string why;
  if (!home.make(why)) {
    complain(why);
    return 1;
  }
  home.enter();

  taloma::test::RelayProxy relay(taloma::test::RelayProxy::Kind::Socks5);
  httplib::Server page;
  page.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPageText, "text/plain"); });
  const int page_port = page.bind_to_any_port("127.0.0.1");
  std::thread page_thread([&] { page.listen_after_bind(); });

  Fakes fakes;
  int code = 1;
  pid_t app = -1;
  if (!fakes.start(home.root / "fakes.log", why)) {
    complain(why);
  } else if (!fakes.post("/account/answer", {{"action", "login"}, {"body", taloma::e2e::demo_login_answer(relay.port())}}) ||
             !fakes.post("/account/answer", {{"action", "getproducts"}, {"body", taloma::e2e::demo_store_answer()}}) ||
             !fakes.post("/engine", {{"knobs", {{"state_file", home.engine_state().string()}}}})) {
    complain("the fakes refused the demo's script");
  } else {
    const fs::path opener = home.root / "open-link";
    std::ofstream(opener) << "#!/bin/sh\nprintf 'taloma demo: the application asked to open %s\\n' \"$1\" >&2\n";
    fs::permissions(opener, fs::perms::owner_all);

    say("Taloma demo: the whole application against loopback stand-ins (the account service, the mirrors");
    say("and the engine are the tests' fakes; nothing leaves this machine). Sign in with");
    say("  e-mail:    " + std::string(taloma::e2e::kDemoEmail));
    say("  password:  " + std::string(taloma::e2e::kDemoPassword));
    say("Settings start in System Proxy mode, so a connect asks for no password and sets only the demo's");
    say("own proxy settings. Everything is written under a throwaway home, removed when the demo ends:");
    say("  home:      " + home.root.string());
    say("  data:      " + home.data_dir().string());
    say("Quit from the tray or press Ctrl+C here.");
    app = spawn({self, "--app", fakes.mirror, fakes.ca, opener.string()}, -1, -1);
  }

  std::optional<int> app_status;
  bool stopping = app <= 0;
  auto stop_deadline = Clock::time_point::max();
  long long announced_pid = 0;
  while (app > 0 && !app_status) {
    timespec tick{0, 250'000'000};
    const int sig = ::sigtimedwait(&waited, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
      if (!stopping) {
        say("Stopping the demo...");
        ::kill(app, SIGTERM);
        stopping = true;
        stop_deadline = Clock::now() + std::chrono::seconds(30);
      } else {
        say("Stopping the demo now.");
        stop_deadline = Clock::now();
      }
    }
    if (int status = 0; ::waitpid(app, &status, WNOHANG) == app) app_status = status;
    if (fakes.pid > 0 && ::waitpid(fakes.pid, nullptr, WNOHANG) == fakes.pid) {
      complain("the fakes process ended; the application has nothing to talk to");
      fakes.pid = -1;
    }
    if (!app_status && Clock::now() >= stop_deadline) {
      ::kill(-app, SIGKILL);
      app_status = 128 + SIGKILL;
      ::waitpid(app, nullptr, 0);
    }
    long long engine_pid = 0;
    if (const std::string inbound = listening_inbound(home.engine_state(), engine_pid);
        !inbound.empty() && engine_pid != announced_pid) {
      announced_pid = engine_pid;
      say("Connected. Try: curl -x http://" + inbound + " http://127.0.0.1:" + std::to_string(page_port) + "/");
    }
  }
  if (app_status) code = exit_code_of(*app_status);
  // Whatever the application left in its group (the engine of a killed one, a web process) ends
  // with it: the engine on SIGTERM switches the demo's proxy off again.
  if (app > 0 && ::kill(-app, SIGTERM) == 0) {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (::kill(-app, 0) == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(-app, SIGKILL);
  }
  fakes.stop();
  page.stop();
  page_thread.join();
  std::error_code ec;
  fs::remove_all(home.root, ec);
  say("The demo has ended" + std::string(code == 0 ? "" : " (the application's exit status " + std::to_string(code) + ")") +
      "; its home is removed.");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--app") taloma::e2e::run_demo_app(argv[2], argv[3], argv[4]);
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s   (scripts/run --demo)\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    complain("cannot find its own executable: " + ec.message());
    return 1;
  }
  return run_launcher(self.string());
}
