// fake-sing-box: the stand-in engine that the tests run in place of sing-box (README.md).

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config_check.hpp"
#include "control_api.hpp"
#include "mixed_inbound.hpp"
#include "router.hpp"
#include "runtime.hpp"

// posix_spawnp takes the environment explicitly; handing over ours lets gsettings see the same
// GSETTINGS_BACKEND that SystemProxy::allowed() tested.
extern char** environ;

namespace fake_sing_box {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxConfigBytes = 8 * 1024 * 1024;
constexpr int kMaxDepth = 64;
// Printed by the version command only. The control interface answers /version from its own
// literal, so both have to change together.
constexpr const char* kVersion = "1.12.0";

// Global because fatal() needs it while the configuration is still being read, before run() can
// apply the configured level.
Log g_log;

// _Exit does not flush stdio buffers, so both streams are flushed by hand or the last lines could
// be lost.
[[noreturn]] void leave(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Server and relay threads may still run; skip static destructors.
  std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& text) {
  g_log.fatal(text);
  leave(1);
}

// Measured on the raw text so that deep input is refused before the parser sees it. Brackets
// inside strings do not count: {"a":[{}]} gives 3, {"a":"[["} gives 1. The escaped flag keeps \"
// from ending a string. Unbalanced text is left for the parser to reject.
int nesting_depth(const std::string& text) {
  int depth = 0, max = 0;
  bool in_string = false, escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '{' || ch == '[') {
      max = std::max(max, ++depth);
    } else if (ch == '}' || ch == ']') {
      --depth;
    }
  }
  return max;
}

// Returns only on success; every failure ends the process through fatal(). It also reads the knob
// file, so errors there carry that file's path in the same wording.
json read_config(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fatal("read config at " + path + ": open " + path + ": no such file or directory");
  std::string text;
  char buf[65536];
  // The last short read sets the fail state but still delivers bytes, which the gcount() test
  // picks up. Checking the size in the loop stops an oversized file within one buffer of the
  // limit.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxConfigBytes) fatal("read config at " + path + ": file too large");
  }
  if (nesting_depth(text) > kMaxDepth) fatal("decode config at " + path + ": exceeded max depth");
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) fatal("decode config at " + path + ": invalid character in JSON");
  return root;
}

// The knobs of --knobs, for configurations that are not ours to write (the latency probe's).
std::string g_knob_file;

Plan checked(const std::string& path) {
  json root = read_config(path);
  // A section in the configuration itself wins over the knob file; the two are not merged.
  // Inserting it before check_config() puts the file's knobs through the same check.
  if (!g_knob_file.empty() && root.is_object() && !root.contains("x-fake-sing-box"))
    root["x-fake-sing-box"] = read_config(g_knob_file);
  CheckResult result = check_config(root);
  if (result.error) fatal("decode config at " + path + ": " + *result.error);
  return std::move(result.plan);
}

// Returns the exit code, or -1 if the program could not be started or ended by a signal. No shell
// is involved, so arguments need no shell quoting. The argv pointers borrow from args, which
// outlives the call.
int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A wait interrupted by a signal is repeated, so the child is still reaped and its status is
  // known.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The desktop proxy as the engine sets it on Linux, only under the keyfile backend so that no
// test can change a developer's desktop.
class SystemProxy {
 public:
  static bool allowed() {
    const char* backend = std::getenv("GSETTINGS_BACKEND");
    return backend && std::string(backend) == "keyfile";
  }
  bool set(const std::string& host, int port) {
    // gsettings parses values as GVariant text, so strings need the inner single quotes while the
    // port stays a bare number.
    const std::string h = "'" + host + "'", p = std::to_string(port);
    const std::vector<std::vector<std::string>> steps = {
        {"org.gnome.system.proxy.http", "enabled", "true"},
        {"org.gnome.system.proxy.http", "host", h},
        {"org.gnome.system.proxy.http", "port", p},
        {"org.gnome.system.proxy.https", "host", h},
        {"org.gnome.system.proxy.https", "port", p},
        {"org.gnome.system.proxy.socks", "host", h},
        {"org.gnome.system.proxy.socks", "port", p},
        {"org.gnome.system.proxy", "use-same-proxy", "true"},
        {"org.gnome.system.proxy", "mode", "'manual'"},
    };
    // The mode comes last in the list, so the desktop switches to manual only with hosts and ports
    // in place. The first failing step ends the sequence.
    for (const auto& s : steps) {
      if (run_program({"gsettings", "set", s[0], s[1], s[2]}) != 0) {
        g_log.error("set system proxy: gsettings set " + s[0] + " " + s[1] + " failed");
        return false;
      }
    }
    active_ = true;
    return true;
  }
  // Does nothing unless set() succeeded, so a proxy that this process did not set is left as it
  // was. Only the mode is reset; hosts and ports keep their values.
  void clear() {
    if (!active_) return;
    active_ = false;
    if (run_program({"gsettings", "set", "org.gnome.system.proxy", "mode", "'none'"}) != 0)
      g_log.error("clear system proxy: gsettings failed");
  }

 private:
  bool active_ = false;
};

// Ends the process by a real signal, so the parent sees a signal death and not an exit code. The
// default action has to be restored and the signal unblocked first, because run() may have ignored
// or blocked it.
int signal_by_knob(int sig) {
  // No core files from a scripted crash.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::kill(::getpid(), sig);
  // Reached only if the signal did not end the process, as with one whose default action is to
  // ignore it. The code then follows the shell convention: 15 gives 143.
  return 128 + sig;
}

// Does not return: each way out goes through leave(), which is what lets background threads use
// this function's locals by reference. A configuration error ends the process before a state file
// or listener exists.
int run(const std::string& config_path, const std::vector<std::string>& argv) {
  // Signals go to the main thread's sigtimedwait only, so block them before any thread starts.
  Plan plan = checked(config_path);
  const Knobs& k = plan.knobs;
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGINT);
  // An ignored SIGTERM is also kept out of the waited set; SIGINT still stops the process.
  if (k.ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
  else sigaddset(&waited, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &waited, nullptr);

  g_log.configure(plan.log_disabled, plan.log_level);
  const std::int64_t started_ms = now_unix_ms();
  // Durations use the steady clock, so a change of the wall clock cannot move the scripted exit;
  // started_ms is for the records only.
  const auto started = std::chrono::steady_clock::now();

  StateFile state;
  json selectors = json::object();
  for (const auto& o : plan.outbounds)
    if (o.type == "selector") selectors[o.tag] = o.now;
  std::error_code ec;
  // Fields not known yet start as null or empty and are filled in as startup proceeds. ready_at_ms
  // stays null until the control interface listens, and for good when that is switched off.
  state.open(k.state_file, {{"pid", ::getpid()},
                            {"argv", argv},
                            {"config_path", std::filesystem::absolute(config_path, ec).string()},
                            {"started_at_ms", started_ms},
                            {"ready_at_ms", nullptr},
                            {"controller", nullptr},
                            {"mixed", json::array()},
                            {"tun", plan.tun},
                            {"selectors", selectors},
                            {"system_proxy", nullptr},
                            {"cache_file", nullptr},
                            {"requests", json::array()}});

  // Written before the exit_at_once test, so a process that leaves immediately still counts as a
  // start.
  append_request_log(k.request_log, {{"event", "start"}, {"pid", ::getpid()}, {"at_ms", started_ms}});
  for (const auto& line : k.log_lines) g_log.raw(line.to_stderr, line.bytes);
  if (k.exit_at_once) {
    g_log.info("exiting at once with code " + std::to_string(*k.exit_at_once));
    leave(*k.exit_at_once);
  }

  if (plan.cache_file) {
    const std::filesystem::path cache = *plan.cache_file;
    if (cache.has_parent_path()) std::filesystem::create_directories(cache.parent_path(), ec);
    // Append mode creates the file if absent and leaves existing content alone; opening it is the
    // whole test.
    std::ofstream out(cache, std::ios::binary | std::ios::app);
    if (!out) fatal("start service: initialize cache-file: open " + cache.string() + ": permission denied");
    state.update([&](json& doc) { doc["cache_file"] = std::filesystem::absolute(cache, ec).string(); });
  }

  Traffic traffic;
  Router router(plan.outbounds, plan.route_final);
  std::vector<std::unique_ptr<MixedListener>> listeners;
  for (const auto& m : plan.mixed) {
    auto listener = std::make_unique<MixedListener>(m, router, traffic, g_log, state);
    if (auto err = listener->start()) fatal("start service: start inbound/mixed[" + m.tag + "]: " + *err);
    g_log.info("inbound/mixed[" + m.tag + "]: tcp server started at " + listener->address());
    state.update([&](json& doc) { doc["mixed"].push_back({{"tag", m.tag}, {"listen", listener->address()}}); });
    listeners.push_back(std::move(listener));
  }
  for (const auto& t : plan.tun)
    g_log.info("inbound/tun[" + t.value("tag", std::string()) + "]: checked and recorded; no interface made");

  SystemProxy system_proxy;
  // The first listener that asks for the system proxy gets it and the loop ends, since the desktop
  // has a single setting. Without the keyfile backend the request is only logged.
  for (const auto& l : listeners) {
    if (!l->options().set_system_proxy) continue;
    if (!SystemProxy::allowed()) {
      g_log.warn("inbound/mixed[" + l->options().tag + "]: system proxy left alone: GSETTINGS_BACKEND is not keyfile");
      break;
    }
    const std::string listen = l->options().listen;
    // A wildcard address is for listening, not for dialling, so the desktop is pointed at loopback
    // instead.
    const std::string host = listen == "0.0.0.0" || listen == "::" ? "127.0.0.1" : listen;
    if (!system_proxy.set(host, l->port())) fatal("start service: start inbound/mixed[" + l->options().tag + "]: set system proxy");
    state.update([](json& doc) { doc["system_proxy"] = "manual"; });
    break;
  }

  std::unique_ptr<ControlApi> control;
  std::thread control_starter;
  if (plan.controller && !k.no_control_api) {
    control = std::make_unique<ControlApi>(plan, router, traffic, g_log, state);
    // Captures by reference and may run on control_starter, so control, plan and state must stay
    // alive for the rest of the process.
    const auto open_control = [&] {
      if (auto err = control->start()) fatal("start service: " + *err);
      g_log.info("clash-api: restful api listening at " + control->address());
      state.update([&](json& doc) {
        doc["controller"] = control->address();
        doc["ready_at_ms"] = now_unix_ms();
      });
    };
    // Without a delay a bind failure is fatal before the "started" line is logged. With one, that
    // line comes first and a later failure ends the process from the starter thread.
    if (k.control_api_after_ms == 0) {
      open_control();
    } else {
      control_starter = std::thread([open_control, after = k.control_api_after_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(after));
        open_control();
      });
    }
  }
  const auto boot = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char took[64];
  std::snprintf(took, sizeof took, "sing-box started (%.3fs)", boot);
  g_log.info(took);

  std::optional<std::chrono::steady_clock::time_point> exit_at;
  // Counted from the start of the run, not from readiness: with 3000 ms and a startup of 200 ms,
  // 2800 ms remain.
  if (k.exit_after_ms) exit_at = started + std::chrono::milliseconds(*k.exit_after_ms);
  while (true) {
    timespec wait{1, 0};
    if (exit_at) {
      const auto left = *exit_at - std::chrono::steady_clock::now();
      // A scripted exit skips the stop event, the proxy reset and stopped_by, so the records tell
      // it apart from a requested stop.
      if (left <= std::chrono::nanoseconds(0)) {
        if (k.exit_signal) leave(signal_by_knob(*k.exit_signal));
        g_log.error("exiting with code " + std::to_string(k.exit_code));
        leave(k.exit_code);
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // The nanosecond part must stay below one billion: 2.5 s left becomes 2 s and 500,000,000
      // ns.
      wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    siginfo_t info;
    // A timeout or an interruption returns -1 and simply starts the next round, where the
    // remaining time is computed again.
    const int sig = ::sigtimedwait(&waited, &info, &wait);
    if (sig == SIGTERM || sig == SIGINT) {
      append_request_log(k.request_log, {{"event", "stop"}, {"pid", ::getpid()}, {"at_ms", now_unix_ms()},
                                         {"by", sig == SIGTERM ? "SIGTERM" : "SIGINT"}});
      g_log.info(std::string("received ") + (sig == SIGTERM ? "terminated" : "interrupt") + ", stopping");
      system_proxy.clear();
      state.update([&](json& doc) {
        // null means the proxy was never set and is kept, so "none" always stands for one that was
        // set earlier.
        if (!doc["system_proxy"].is_null()) doc["system_proxy"] = "none";
        doc["stopped_by"] = sig == SIGTERM ? "SIGTERM" : "SIGINT";
      });
      g_log.info("sing-box closed");
      leave(0);
    }
  }
}

void usage() {
  std::fputs(
      "Usage:\n  sing-box [command]\n\nAvailable Commands:\n  check       Check configuration\n"
      "  run         Run service\n  version     Print current version of sing-box\n\n"
      "Flags:\n  -c, --config stringArray   set configuration file path\n"
      "  -D, --directory string     set working directory\n      --disable-color        disable color output\n",
      stderr);
}

}  // namespace
}  // namespace fake_sing_box

int main(int argc, char** argv) {
  using namespace fake_sing_box;
  std::vector<std::string> args(argv, argv + argc);
  std::string command, config, directory;
  // Flags may stand before or after the command. A flag with a value consumes the next argument
  // whatever it looks like.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "--config") {
      if (i + 1 >= args.size()) {
        std::fputs("Error: flag needs an argument: 'c' in -c\n", stderr);
        return 1;
      }
      if (!config.empty()) {
        std::fputs("Error: this stand-in reads one configuration file\n", stderr);
        return 1;
      }
      config = args[++i];
    } else if (a == "-D" || a == "--directory") {
      if (i + 1 >= args.size()) {
        std::fputs("Error: flag needs an argument: 'D' in -D\n", stderr);
        return 1;
      }
      directory = args[++i];
    } else if (a == "--knobs") {
      if (i + 1 >= args.size()) {
        std::fputs("Error: flag needs an argument: --knobs\n", stderr);
        return 1;
      }
      g_knob_file = args[++i];
    } else if (a == "--disable-color") {
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "Error: unknown flag: %s\n", a.c_str());
      usage();
      return 1;
    } else if (command.empty()) {
      command = a;
    } else {
      std::fprintf(stderr, "Error: unknown command \"%s\" for \"sing-box\"\n", a.c_str());
      return 1;
    }
  }
  // Done before any file is opened, so relative configuration and knob paths resolve against the
  // new directory.
  if (!directory.empty() && ::chdir(directory.c_str()) != 0) fatal("chdir " + directory + ": no such file or directory");
  if (command == "version") {
    std::printf("sing-box version %s\n\nEnvironment: fake-sing-box (test stand-in) linux/amd64\n", kVersion);
    return 0;
  }
  if (command == "check" || command == "run") {
    if (config.empty()) config = "config.json";
    // checked() ends the process with code 1 on any error, so getting past it means the
    // configuration passed.
    if (command == "check") {
      (void)checked(config);
      return 0;
    }
    return run(config, args);
  }
  if (command.empty()) {
    usage();
    return 0;
  }
  std::fprintf(stderr, "Error: unknown command \"%s\" for \"sing-box\"\n", command.c_str());
  return 1;
}
