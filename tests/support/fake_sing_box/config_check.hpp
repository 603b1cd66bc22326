#pragma once

// The stand-in's configuration check: the options of the engine's 1.12 line that our renderer,
// node outbounds and latency probe can produce, read strictly (an unknown key, a wrong type or a
// number out of range is an error, as the engine's decoder makes it), then the references
// between sections (tags, members, detours, DNS servers, rule sets).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_sing_box {

// The fault knobs of "x-fake-sing-box" (README.md).
struct Knobs {
  std::optional<int> exit_at_once;
  std::optional<std::int64_t> exit_after_ms;
  int exit_code = 1;
  std::optional<int> exit_signal;
  std::int64_t control_api_after_ms = 0;
  bool no_control_api = false;
  std::int64_t reply_delay_ms = 0;
  bool refuse_secret = false;
  std::map<std::string, int> put_status;
  // A reply of our own making: this status and body, after this many ms.
  struct ScriptedReply {
    int status = 200;
    nlohmann::json body;
    std::int64_t after_ms = 0;
  };
  // A fixed delay in ms, "fail" / "timeout", or a scripted reply.
  std::map<std::string, std::variant<std::int64_t, std::string, ScriptedReply>> delay;
  std::optional<std::string> delay_ca_file;
  struct LogLine {
    bool to_stderr = false;
    std::string bytes;
  };
  std::vector<LogLine> log_lines;
  bool ignore_sigterm = false;
  struct Totals {
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
  };
  std::vector<Totals> traffic_totals;
  std::optional<std::string> state_file;
  // Appended by every process that shares it: one JSON line per start, control request and stop.
  std::optional<std::string> request_log;
};

struct OutboundInfo {
  std::string tag;
  std::string type;
  std::vector<std::string> members;  // selector and urltest only
  std::string now;                   // selector: default or first member; urltest: first member
  // Node outbounds: where and as whom the stand-in dials (it speaks socks and http only).
  std::string server;
  int server_port = 0;
  std::string username;
  std::string password;
  bool tls = false;
};

struct MixedInbound {
  std::string tag;
  std::string listen = "127.0.0.1";
  int port = 0;
  bool set_system_proxy = false;
};

// What a run needs from a configuration that passed the check.
struct Plan {
  std::vector<OutboundInfo> outbounds;
  std::string route_final;  // empty: the first outbound
  std::vector<MixedInbound> mixed;
  std::vector<nlohmann::json> tun;  // recorded only
  std::optional<std::string> controller;
  std::string secret;
  std::optional<std::string> cache_file;
  bool log_disabled = false;
  std::string log_level = "info";
  Knobs knobs;
};

// An engine-like error text naming the JSON path ("outbounds[2].server_port: ..."), or the plan.
struct CheckResult {
  std::optional<std::string> error;
  Plan plan;
};

CheckResult check_config(const nlohmann::json& root);

}  // namespace fake_sing_box
