/*
 * Decides whether a JSON configuration may be run and returns either the document, with its cache
 * file path rewritten, or the first refusal found. The public function runs one check per section
 * and then walks the whole document for file paths. That walk has to come last, because an earlier
 * check replaces the cache path with one that passes it. The helpers work on text alone: they
 * compare literal addresses and path components without resolving names or opening files.
 */
#include "engine_check/config_rules.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace taloma::engine_check {

namespace {

using nlohmann::json;

using Checked = std::optional<Refusal>;

Refusal refuse(std::string option, std::string reason) { return Refusal{std::move(option), std::move(reason)}; }

bool one_of(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// Missing and non-text types both give an empty string, which is in neither list of allowed types,
// so they end as a refusal.
std::string type_of(const json& object) {
  auto it = object.find("type");
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A literal loopback address: 127.0.0.0/8 written as four decimal parts, or ::1.
bool is_loopback_host(std::string_view host) {
  // Only these two spellings of the IPv6 address count. Names such as localhost fail too, since
  // nothing is resolved here.
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t at = 0;
  while (at <= host.size()) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view part = host.substr(at, dot - at);
    // The limit of three digits also keeps std::stoi below from overflowing.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

// "host:port" or "[v6]:port" with a loopback host and a decimal port.
bool is_loopback_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with("[")) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    // For [::1]:9090 the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    // An empty host, as in :9090, is cut out here and then fails the loopback test.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return is_loopback_host(host);
}

// A path the engine resolves inside the run folder: relative (the engine runs there) or below
// `run_dir`, and never climbing out with "..".
bool inside_run_dir(std::string_view path, std::string_view run_dir) {
  if (path.empty() || path.starts_with("~")) return false;
  if (path.starts_with("/")) {
    // The character after the prefix must be a slash, so with /run/a the sibling /run/ab/x is
    // refused, and so is /run/a itself. `run_dir` must therefore come without a trailing slash.
    if (!path.starts_with(run_dir) || path.size() <= run_dir.size() || path[run_dir.size()] != '/') return false;
    path.remove_prefix(run_dir.size() + 1);
  }
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    // Only a whole component counts: a/../b is refused, while a..b is an ordinary name.
    if (path.substr(at, slash - at) == "..") return false;
    at = slash + 1;
  }
  return true;
}

// Option names whose values the engine opens as files or folders.
bool names_a_file(std::string_view key) {
  return key == "path" || key.ends_with("_path") || key == "directory" || key.ends_with("_directory") ||
         key == "output" || key == "external_ui";
}

// Every file path of the document lies in the run folder. Rule lists are skipped: their
// "*_path" keys match the paths of local processes, they open nothing. A transport's "path"
// is the URL path of its HTTP request.
Checked check_file_paths(const json& value, const std::string& where, const std::string& run_dir, bool transport) {
  // `where` grows with the recursion into a location such as outbounds[1].tls.key_path for the
  // refusal.
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      const std::string here = where.empty() ? key : where + "." + key;
      if (key == "rules" && it->is_array()) continue;
      // The transport exemption covers only direct members of that object; deeper levels lose it
      // unless their own key is transport.
      if (names_a_file(key) && !(transport && key == "path")) {
        const bool listed = it->is_array();
        if (!it->is_string() && !listed) return refuse(here, "a file path that is not text");
        // A single text is wrapped in a one-element list so both forms share the loop. An empty
        // list passes.
        for (const auto& item : listed ? *it : json::array({*it})) {
          if (!item.is_string() || !inside_run_dir(item.get_ref<const std::string&>(), run_dir)) {
            return refuse(here, "a file outside the run folder");
          }
        }
        continue;
      }
      if (auto refused = check_file_paths(*it, here, run_dir, key == "transport")) return refused;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto refused = check_file_paths(value[i], where + "[" + std::to_string(i) + "]", run_dir, false)) {
        return refused;
      }
    }
  }
  return std::nullopt;
}

// A relative name like box.log would pass the later path walk, so log output needs its own
// refusal.
Checked check_log(const json& doc) {
  auto log = doc.find("log");
  if (log == doc.end() || !log->is_object()) return std::nullopt;
  auto output = log->find("output");
  if (output != log->end() && !(output->is_string() && output->get_ref<const std::string&>().empty())) {
    return refuse("log.output", "log output to a file");
  }
  return std::nullopt;
}

// Takes the document by mutable reference because it rewrites the cache path. This has to run
// before the path walk, which would refuse the original path if it lies elsewhere.
Checked check_experimental(json& doc, const std::string& run_dir) {
  auto experimental = doc.find("experimental");
  if (experimental == doc.end() || !experimental->is_object()) return std::nullopt;
  if (experimental->contains("v2ray_api")) return refuse("experimental.v2ray_api", "a listener we never run");
  // The path is set even when the section had none.
  if (auto cache = experimental->find("cache_file"); cache != experimental->end() && cache->is_object()) {
    (*cache)["path"] = run_dir + "/" + kCacheFileName;
  }
  auto api = experimental->find("clash_api");
  if (api == experimental->end() || !api->is_object()) return std::nullopt;
  for (const char* key : {"external_ui", "external_ui_download_url", "external_ui_download_detour"}) {
    // The key alone is enough for a refusal, whatever its value.
    if (api->contains(key)) return refuse(std::string("experimental.clash_api.") + key, "a served folder we never use");
  }
  auto controller = api->find("external_controller");
  if (controller != api->end()) {
    if (!controller->is_string() || !is_loopback_host_port(controller->get_ref<const std::string&>())) {
      return refuse("experimental.clash_api.external_controller", "a controller off loopback");
    }
  }
  return std::nullopt;
}

Checked check_inbounds(const json& doc) {
  auto inbounds = doc.find("inbounds");
  if (inbounds == doc.end()) return std::nullopt;
  if (!inbounds->is_array()) return refuse("inbounds", "not a list");
  for (std::size_t i = 0; i < inbounds->size(); ++i) {
    const std::string where = "inbounds[" + std::to_string(i) + "]";
    const json& inbound = (*inbounds)[i];
    if (!inbound.is_object()) return refuse(where, "not an object");
    const std::string type = type_of(inbound);
    if (!one_of(type, {"tun", "mixed"})) return refuse(where + ".type", "an inbound type we never run");
    // It would point every account's system proxy at a server of its choosing.
    if (inbound.contains("platform")) return refuse(where + ".platform", "a system proxy we never set");
    if (type == "mixed") {
      auto listen = inbound.find("listen");
      // A mixed inbound without a listen address is refused too, so the engine's default never
      // decides where it listens.
      if (listen == inbound.end() || !listen->is_string() || !is_loopback_host(listen->get_ref<const std::string&>())) {
        return refuse(where + ".listen", "a listener off loopback");
      }
    }
  }
  return std::nullopt;
}

Checked check_outbounds(const json& doc) {
  auto outbounds = doc.find("outbounds");
  if (outbounds == doc.end()) return std::nullopt;
  if (!outbounds->is_array()) return refuse("outbounds", "not a list");
  for (std::size_t i = 0; i < outbounds->size(); ++i) {
    const std::string where = "outbounds[" + std::to_string(i) + "]";
    const json& outbound = (*outbounds)[i];
    if (!outbound.is_object()) return refuse(where, "not an object");
    // The template's fixed outbounds and every node type the renderer builds.
    if (!one_of(type_of(outbound), {"direct", "block", "dns", "selector", "urltest", "socks", "http", "shadowsocks",
                                    "vmess", "trojan", "vless", "hysteria2", "tuic", "anytls"})) {
      return refuse(where + ".type", "an outbound type we never run");
    }
  }
  return std::nullopt;
}

}  // namespace

// Works on its own copy and returns it, so the caller must use the result rather than the document
// it passed. The first refusal ends the checks.
std::expected<json, Refusal> checked_engine_config(json doc, const std::string& run_dir) {
  if (!doc.is_object()) return std::unexpected(refuse("(document)", "not an object"));
  // Sections the renderer never writes; keys the engine does not know it refuses itself.
  for (const char* key : {"ntp", "certificate", "endpoints", "services"}) {
    if (doc.contains(key)) return std::unexpected(refuse(key, "a section we never run"));
  }
  if (auto refused = check_log(doc)) return std::unexpected(std::move(*refused));
  if (auto refused = check_experimental(doc, run_dir)) return std::unexpected(std::move(*refused));
  if (auto refused = check_inbounds(doc)) return std::unexpected(std::move(*refused));
  if (auto refused = check_outbounds(doc)) return std::unexpected(std::move(*refused));
  if (auto refused = check_file_paths(doc, "", run_dir, false)) return std::unexpected(std::move(*refused));
  return doc;
}

}  // namespace taloma::engine_check
