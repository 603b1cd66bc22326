#include "singbox/config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "core/encoding.hpp"
#include "core/json_util.hpp"
#include "selection/selection.hpp"
#include "node_outbound/json_edit.hpp"
#include "node_outbound/outbound.hpp"
#include "selection/settings.hpp"
#include "singbox/dns.hpp"
#include "singbox/inbound.hpp"

namespace taloma::singbox {

using nlohmann::json;
using node_outbound::build_outbound_object;
using node_outbound::filter_nodes_by_region;
using node_outbound::json_lower_string;
using node_outbound::json_number_as_f64;
using node_outbound::json_object_items;
using node_outbound::json_set_owned_string;
using node_outbound::json_set_string;
using node_outbound::objects_to_json_array;
using node_outbound::OutboundObject;
using node_outbound::warn_skipped_node;
using selection::ModeKey;

namespace {

constexpr std::string_view kSelectorMain = "selectorMain";
constexpr std::string_view kSelectorOther = "selectorOther";
constexpr std::string_view kSelectorAd = "selectorAD";
constexpr std::string_view kSelectorPrivacy = "selectorPrivacy";
constexpr std::string_view kAuto = "auto";
constexpr std::string_view kDirect = "direct";
constexpr std::string_view kBlock = "block";
constexpr std::string_view kNodeSelect = "node-select";
constexpr std::string_view kEncodeFailed = "Failed to encode rendered sing-box config";

std::optional<std::string> text_of(const json& obj, std::string_view key) {
  return core::json_string(core::json_get(obj, key));
}

std::string on_off(bool on) { return on ? "on" : "off"; }

// The node's "id" text read, a view into the node; empty when there is none.
std::string_view id_of(const json& node) { return core::json_str(core::json_get(node, "id")).value_or(""); }

std::optional<std::string> choose_node(std::span<const json* const> nodes, const std::optional<std::string>& wanted) {
  if (wanted) {
    auto id = core::trim_unicode(*wanted);
    if (!id.empty()) {
      for (const json* node : nodes) {
        if (id_of(*node) == id) return std::string(id);
      }
    }
  }
  for (const json* node : nodes) {
    if (auto id = id_of(*node); !id.empty()) return std::string(id);
  }
  return std::nullopt;
}

// A node in id order: the id is read once, not on every comparison of the sort.
struct SortedNode {
  std::string_view id;
  const json* node;
};

std::vector<SortedNode> sorted_by_id(std::span<const json* const> nodes) {
  std::vector<SortedNode> out;
  out.reserve(nodes.size());
  for (const json* node : nodes) out.push_back({id_of(*node), node});
  std::stable_sort(out.begin(), out.end(), [](const SortedNode& a, const SortedNode& b) { return a.id < b.id; });
  return out;
}

// The tag of the first tagged plain-UDP server: node outbounds given by name resolve through it.
std::optional<std::string> resolver_tag(const json& config) {
  auto dns = core::json_get(config, "dns");
  if (dns == nullptr || !dns->is_object()) return std::nullopt;
  for (const auto& server : json_object_items(*dns, "servers")) {
    if (json_lower_string(server, "type") != "udp") continue;
    if (auto tag = text_of(server, "tag")) return tag;
  }
  return std::nullopt;
}

// Stands in a rendered group's member list for every node tag, in order: the writer writes the tags
// there. A large product's groups would otherwise each hold thousands of texts that exist only to
// be written. No parsed document holds a discarded value.
bool is_node_tag_run(const json& member) { return member.is_discarded(); }

// A group's member list rewritten as json_string_list reads it (trimmed texts, duplicates kept),
// then appended texts it does not hold yet. Selectors of a large product hold thousands of
// members, so the node tags (distinct from each other) are checked only against the members they
// were appended after, through an index; the few other texts by a scan.
class MemberList {
 public:
  // `node_tags`: what a node tag run already in the group stands for.
  MemberList(const json& group, std::size_t more, std::span<const std::string> node_tags = {}) {
    auto old = core::json_get(group, "outbounds");
    const std::size_t size = old != nullptr && old->is_array() ? old->size() : 0;
    members_.reserve(size + more);
    if (size == 0) return;
    for (const auto& item : *old) {
      if (is_node_tag_run(item) && run_.empty()) {
        members_.emplace_back(json::value_t::discarded);
        run_ = node_tags;
      } else if (auto text = core::json_str(&item)) {
        members_.emplace_back(std::string(*text));
      }
    }
  }

  void push(std::string_view text) {
    if (!holds(text, members_.size()) && std::find(run_.begin(), run_.end(), text) == run_.end()) {
      members_.emplace_back(std::string(text));
    }
  }

  // Texts that are distinct from each other; `texts` must outlive the list. With `as_run`, texts
  // of which none is held yet are kept as one node tag run, and `texts` must be the node tags the
  // writer is given.
  void push_distinct(std::span<const std::string> texts, bool as_run = false) {
    const std::size_t before = members_.size();
    const bool indexed = before + run_.size() > kScanLimit;
    if (indexed) {
      index_.clear();
      index_.reserve(before + run_.size());
      for (std::size_t i = 0; i < before; ++i) {
        if (members_[i].is_string()) index_.insert(members_[i].get_ref<const std::string&>());
      }
      index_.insert(run_.begin(), run_.end());
    }
    auto held = [&](const std::string& text) {
      return indexed ? index_.contains(text)
                     : holds(text, before) || std::find(run_.begin(), run_.end(), text) != run_.end();
    };
    if (as_run && run_.empty() && !texts.empty() && std::none_of(texts.begin(), texts.end(), held)) {
      members_.emplace_back(json::value_t::discarded);
      run_ = texts;
      return;
    }
    for (const auto& text : texts) {
      if (!held(text)) members_.emplace_back(text);
    }
  }

  bool empty() const { return members_.empty(); }
  std::string front() const {
    return is_node_tag_run(members_.front()) ? run_.front() : members_.front().get<std::string>();
  }
  json take() { return json(std::move(members_)); }

 private:
  static constexpr std::size_t kScanLimit = 16;

  // Among the first `count` members.
  bool holds(std::string_view text, std::size_t count) const {
    return std::any_of(members_.begin(), members_.begin() + static_cast<std::ptrdiff_t>(count),
                       [&](const json& m) { return m.is_string() && m.get_ref<const std::string&>() == text; });
  }

  json::array_t members_;
  std::span<const std::string> run_;            // the texts the node tag run stands for
  std::unordered_set<std::string_view> index_;  // views into members_' heap-held texts and run_
};

// The object elements of the array config[key], moved out of it in order; empty when it is not an array.
std::vector<json> take_object_items(json& config, std::string_view key) {
  std::vector<json> out;
  auto field = config.find(key);
  if (field == config.end() || !field->is_array()) return out;
  out.reserve(field->size());
  for (auto& item : *field) {
    if (item.is_object()) out.push_back(std::move(item));
  }
  return out;
}

json* find_outbound(std::vector<json>& outbounds, std::string_view tag) {
  for (auto& outbound : outbounds) {
    if (core::json_str(core::json_get(outbound, "tag")) == tag) return &outbound;
  }
  return nullptr;
}

// `node_tags`: those the selector gets, or none; `node_tags_written`: every node tag, which a node
// tag run stands for.
void fill_selector(std::vector<json>& outbounds, const SelectorDefault& pair, std::span<const std::string> node_tags,
                   std::span<const std::string> node_tags_written) {
  static constexpr std::string_view kMainNames[] = {kAuto, kDirect};
  static constexpr std::string_view kOtherNames[] = {kSelectorMain, kAuto, kDirect};
  static constexpr std::string_view kBlockingNames[] = {kDirect, kBlock};
  std::span<const std::string_view> names = kBlockingNames;
  if (pair.selector == kSelectorMain) names = kMainNames;
  if (pair.selector == kSelectorOther) names = kOtherNames;
  if (names.data() == kBlockingNames) node_tags = {};

  json* selector = find_outbound(outbounds, pair.selector);
  if (selector == nullptr) {
    json fresh = json::object();
    json_set_string(fresh, "tag", pair.selector);
    json_set_string(fresh, "type", "selector");
    outbounds.push_back(std::move(fresh));
    selector = &outbounds.back();
  }
  MemberList members(*selector, names.size() + 2, node_tags_written);
  for (auto name : names) members.push(name);
  // Node tags are trimmed texts already, none of them a name above.
  members.push_distinct(node_tags, true);
  auto wanted = core::trim_unicode(pair.outbound);
  if (!wanted.empty()) members.push(wanted);
  std::string fallback = members.empty() ? std::string(kDirect) : members.front();
  (*selector)["outbounds"] = members.take();
  json_set_owned_string(*selector, "default", wanted.empty() ? std::move(fallback) : std::string(wanted));
}

void reduce_dns_servers(json& config) {
  auto dns = core::json_get(config, "dns");
  if (dns == nullptr || !dns->is_object()) return;
  auto servers = json_object_items(*dns, "servers");
  if (!servers.empty()) config["dns"]["servers"] = objects_to_json_array(servers);
}

void strip_ipv6(json& config) {
  std::vector<json> inbounds = json_object_items(config, "inbounds");
  for (auto& inbound : inbounds) {
    auto address = core::json_get(inbound, "address");
    if (core::json_str(core::json_get(inbound, "type")) == "tun" && address != nullptr && address->is_array()) {
      inbound["address"] = filter_ipv4_addresses(*address);
    }
  }
  config["inbounds"] = objects_to_json_array(inbounds);

  auto dns_field = core::json_get(config, "dns");
  if (dns_field == nullptr || !dns_field->is_object()) return;
  json& dns = config["dns"];
  if (auto fakeip = dns.find("fakeip"); fakeip != dns.end() && fakeip->is_object()) fakeip->erase("inet6_range");
  std::vector<json> servers = json_object_items(dns, "servers");
  for (auto& server : servers) {
    if (core::json_str(core::json_get(server, "type")) == "fakeip") server.erase("inet6_range");
  }
  dns["servers"] = objects_to_json_array(servers);
}

json& object_member(json& parent, std::string_view key) {
  auto field = core::json_get(parent, key);
  if (field == nullptr || !field->is_object()) parent[std::string(key)] = json::object();
  return parent[std::string(key)];
}

// The engine keeps its cache below our data folder and serves its control interface where our
// client looks for it, with this process's secret only.
void point_experimental(json& config, const RenderOptions& options) {
  json& experimental = object_member(config, "experimental");
  json& cache_file = object_member(experimental, "cache_file");
  cache_file["enabled"] = true;
  auto path = options.app_data_dir / "sing-box" / "cache" / "cache.db";
  json_set_owned_string(cache_file, "path", core::utf8_lossy(path.native()));

  json& clash_api = object_member(experimental, "clash_api");
  auto controller = options.external_controller ? core::trim_unicode(*options.external_controller) : "";
  json_set_string(clash_api, "external_controller", controller.empty() ? "127.0.0.1:16756" : controller);
  auto secret = options.control_api_secret ? core::trim_unicode(*options.control_api_secret) : "";
  if (secret.empty()) {
    clash_api.erase("secret");
  } else {
    json_set_string(clash_api, "secret", secret);
  }
}

// Tags node outbounds may not take: those of the template's outbounds and endpoints.
std::vector<std::string> template_tags(const json& config, const std::vector<json>& outbounds) {
  std::vector<std::string> tags;
  for (const auto& outbound : outbounds) {
    if (auto tag = text_of(outbound, "tag")) tags.push_back(std::move(*tag));
  }
  for (const auto& endpoint : json_object_items(config, "endpoints")) {
    if (auto tag = text_of(endpoint, "tag")) tags.push_back(std::move(*tag));
  }
  return tags;
}

// SINGBOX_CONFIG_NOT_FOUND naming why none of the product's nodes can be used.
core::AppError no_usable_node(const json& package, std::size_t after_region_filter, bool local_nodes_enabled) {
  const std::size_t total = node_outbound::product_nodes(package).size();
  std::string_view cause = "every node is of an unsupported type, incomplete or a duplicate";
  if (total == 0) cause = "it has no nodes";
  else if (after_region_filter == 0 && !local_nodes_enabled) cause = "every node is in the usage region and local nodes are off";
  return core::make_app_error("SINGBOX_CONFIG_NOT_FOUND",
                              "No node of the selected product can be used: " + std::string(cause),
                              json{{"nodes", total}, {"inUsageRegion", total - after_region_filter}});
}

// The library's pretty writer, appending to a text at a given depth: the bytes of dump(2) for a
// value nested that deep, with no copy of its text to indent. Objects, lists and the common
// scalars are written here in the library's layout; texts with anything to escape or check, and
// floats, by the library itself.
class PrettyWriter {
 public:
  // `node_tags`: what a node tag run in a list stands for.
  explicit PrettyWriter(std::string& out, std::span<const std::string> node_tags = {})
      : out_(out),
        node_tags_(node_tags),
        writer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                nlohmann::detail::error_handler_t::strict) {}
  // Throws json::type_error for a text that is no UTF-8, as dump does.
  void write(const json& value, unsigned depth) { write_value(value, 2 * depth); }
  // The bytes of its to_json() written so.
  void write(const OutboundObject& value, unsigned depth) { write_members(value.members(), 2 * depth); }

 private:
  void write_value(const json& value, unsigned indent) {
    switch (value.type()) {
      case json::value_t::object: {
        const auto& members = value.get_ref<const json::object_t&>();
        if (members.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : members) {
          next_line(first, indent + 2);
          write_text(key);
          out_.append(": ", 2);
          write_value(member, indent + 2);
        }
        line_start(indent);
        out_ += '}';
        return;
      }
      case json::value_t::array: {
        const auto& items = value.get_ref<const json::array_t&>();
        if (items.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : items) {
          if (is_node_tag_run(item)) {
            for (const auto& tag : node_tags_) {
              next_line(first, indent + 2);
              write_text(tag);
            }
            continue;
          }
          next_line(first, indent + 2);
          write_value(item, indent + 2);
        }
        line_start(indent);
        out_ += ']';
        return;
      }
      case json::value_t::string:
        write_text(value.get_ref<const std::string&>());
        return;
      case json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return;
      case json::value_t::null:
        out_ += "null";
        return;
      case json::value_t::number_integer:
        write_integer(value.get<json::number_integer_t>());
        return;
      case json::value_t::number_unsigned:
        write_integer(value.get<json::number_unsigned_t>());
        return;
      default:
        writer_.dump(value, true, false, 2, indent);
    }
  }

  void write_members(std::span<const OutboundObject::Member> members, unsigned indent) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    OutboundObject::visit_in_key_order(members, [&](const OutboundObject::Member& m) {
      next_line(first, indent + 2);
      write_text(m.key);
      out_.append(": ", 2);
      switch (m.kind) {
        case OutboundObject::Kind::Text:
          write_text(m.text);
          break;
        case OutboundObject::Kind::Number:
          write_integer(m.number);
          break;
        case OutboundObject::Kind::Flag:
          out_ += m.flag ? "true" : "false";
          break;
        case OutboundObject::Kind::Texts:
          write_texts(m.texts, indent + 2);
          break;
        case OutboundObject::Kind::Object:
          write_members(m.members, indent + 2);
          break;
      }
    });
    line_start(indent);
    out_ += '}';
  }

  void write_texts(std::span<const std::string> texts, unsigned indent) {
    if (texts.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& text : texts) {
      next_line(first, indent + 2);
      write_text(text);
    }
    line_start(indent);
    out_ += ']';
  }

  void write_text(std::string_view text) {
    if (!plain(text)) {
      writer_.dump(json(std::string(text)), true, false, 2, 0);
      return;
    }
    append_raw(text.size() + 2, [&](char* to) {
      to[0] = '"';
      text.copy(to + 1, text.size());
      to[text.size() + 1] = '"';
    });
  }

  // The separator before an element but the first, then its line.
  void next_line(bool& first, unsigned indent) {
    if (!first) out_ += ',';
    first = false;
    line_start(indent);
  }

  // A line break and the indent of the next line.
  void line_start(unsigned indent) {
    append_raw(indent + 1, [&](char* to) {
      to[0] = '\n';
      std::fill_n(to + 1, indent, ' ');
    });
  }

  // Appends `n` bytes that `fill` writes, without zeroing them first. GCC 12's resize_and_overwrite
  // hands the operation a wrong size when it has to grow the text, so it only runs within room
  // made here.
  template <typename Fill>
  void append_raw(std::size_t n, Fill fill) {
    const std::size_t at = out_.size();
    if (out_.capacity() - at < n) out_.reserve(std::max(at + n, 2 * out_.capacity()));
    out_.resize_and_overwrite(at + n, [&](char* to, std::size_t size) {
      fill(to + at);
      return size;
    });
  }

  // Printable ASCII other than the quote and the backslash: written as it stands.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();
  static bool plain(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return kPlain[static_cast<unsigned char>(c)]; });
  }

  template <typename Integer>
  void write_integer(Integer number) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out_.append(digits, end);
  }

  std::string& out_;
  std::span<const std::string> node_tags_;
  nlohmann::detail::serializer<json> writer_;
};

// A node outbound the writer refused, thrown when its place in the text is reached.
struct WriteFailure {
  std::string reason;
};

// The node outbounds as text, written one by one as they are built, so a large product's
// outbounds never sit in the document together: building, writing and freeing each stays within
// the cache. Their place is after the template's outbounds, before the selectors it lacked; each is
// written as an element of the top-level "outbounds", comma separated.
class NodeOutboundText {
 public:
  // `deferred_tag`: the outbound of this tag is kept as a document (a group that node tags are
  // appended to later) and written at its place at the end.
  NodeOutboundText(std::optional<std::string_view> deferred_tag, std::size_t expected_nodes)
      : deferred_tag_(deferred_tag) {
    before_.reserve(expected_nodes * 512);  // a node outbound takes about 450 bytes
  }

  // Its writers hold on to its texts.
  NodeOutboundText(const NodeOutboundText&) = delete;
  NodeOutboundText& operator=(const NodeOutboundText&) = delete;

  void add(const OutboundObject& outbound, std::string_view tag) {
    if (deferred_tag_ && deferred_.empty() && tag == *deferred_tag_) {
      deferred_.push_back(outbound.to_json());
      current_ = &after_;
      current_writer_ = &after_writer_;
      return;
    }
    if (failure_) return;  // the render fails on writing anyway
    try {
      *current_ += current_->empty() ? "    " : ",\n    ";
      current_writer_->write(outbound, 2);
    } catch (const json::exception& e) {
      failure_ = e.what();
      failed_before_deferred_ = current_ == &before_;
    }
  }

  std::size_t size() const { return before_.size() + after_.size(); }

  // The kept group, when there is one, as the one outbound of a list.
  std::vector<json>* deferred() { return deferred_.empty() ? nullptr : &deferred_; }

  // Appends every node outbound after the elements already in `out` (`first`: none yet). Throws
  // like the writer when an outbound cannot be written, the first of them in document order.
  void write(std::string& out, PrettyWriter& writer, bool& first) const {
    auto separate = [&] {
      if (!first) out += ",\n";
      first = false;
    };
    if (!before_.empty()) {
      separate();
      out += before_;
    }
    if (failure_ && failed_before_deferred_) throw WriteFailure{*failure_};
    if (!deferred_.empty()) {
      separate();
      out += "    ";
      writer.write(deferred_.front(), 2);
    }
    if (failure_) throw WriteFailure{*failure_};
    if (!after_.empty()) {
      separate();
      out += after_;
    }
  }

 private:
  std::optional<std::string_view> deferred_tag_;
  std::string before_, after_;
  PrettyWriter before_writer_{before_}, after_writer_{after_};
  std::string* current_ = &before_;
  PrettyWriter* current_writer_ = &before_writer_;
  std::vector<json> deferred_;
  std::optional<std::string> failure_;  // the writer's message
  bool failed_before_deferred_ = false;
};

// encode_config_json of the document with the node outbounds at index `at` of its "outbounds";
// `node_tags` sizes the room the groups listing them take.
core::Result<std::string> encode_rendered(const json& config, const NodeOutboundText& nodes, std::size_t at,
                                          std::span<const std::string> node_tags) {
  try {
    if (config.empty()) return std::string("{}\n");
    std::string out;
    // The node outbounds, then each of the four groups that may list every node tag, a line each:
    // a text that outgrows its room is copied whole.
    std::size_t listed = 0;
    for (const auto& tag : node_tags) listed += tag.size() + 12;
    out.reserve(nodes.size() + 4 * listed + 16384);
    PrettyWriter writer(out, node_tags);
    out += "{";
    bool first_key = true;
    for (auto it = config.begin(); it != config.end(); ++it) {
      out += first_key ? "\n  " : ",\n  ";
      first_key = false;
      writer.write(json(it.key()), 0);
      out += ": ";
      if (it.key() != "outbounds" || !it->is_array()) {
        writer.write(*it, 1);
        continue;
      }
      const auto& list = it->get_ref<const json::array_t&>();
      const std::size_t mark = out.size();
      out += "[\n";
      bool first = true;
      auto element = [&](const json& value) {
        out += first ? "    " : ",\n    ";
        first = false;
        writer.write(value, 2);
      };
      for (std::size_t i = 0; i < std::min(at, list.size()); ++i) element(list[i]);
      nodes.write(out, writer, first);
      for (std::size_t i = at; i < list.size(); ++i) element(list[i]);
      if (first) {
        out.resize(mark);
        out += "[]";
      } else {
        out += "\n  ]";
      }
    }
    out += "\n}\n";
    return out;
  } catch (const json::exception& e) {
    return core::app_error("SINGBOX_TEMPLATE_INVALID", kEncodeFailed, json{{"reason", e.what()}});
  } catch (const WriteFailure& e) {
    return core::app_error("SINGBOX_TEMPLATE_INVALID", kEncodeFailed, json{{"reason", e.reason}});
  }
}

std::optional<std::int64_t> rendered_sid(const json& package) {
  auto sid = json_number_as_f64(core::json_get(package, "sid"), true);
  if (!sid) return std::nullopt;
  return core::saturating_i64(std::trunc(*sid));
}

}  // namespace

const json* find_selected_product(const json& login_session, std::optional<std::int64_t> product_sid) {
  auto packages = core::json_get(login_session, "packages");
  if (packages == nullptr || !packages->is_array()) return nullptr;
  const json* package = node_outbound::find_product_by_sid(*packages, product_sid);
  return package != nullptr && package->is_object() ? package : nullptr;
}

bool compare_node_ids(const json& a, const json& b) { return id_of(a) < id_of(b); }

std::array<SelectorDefault, 4> selector_defaults_for_mode(ModeKey mode, std::optional<std::string_view> chosen_node_id,
                                                          std::optional<std::span<const std::string>> outbound_tags,
                                                          bool ad_block, bool privacy) {
  auto listed = [&](std::string_view tag) {
    return !outbound_tags || std::find(outbound_tags->begin(), outbound_tags->end(), tag) != outbound_tags->end();
  };
  std::string chosen = chosen_node_id && listed(*chosen_node_id) ? std::string(*chosen_node_id) : std::string(kDirect);
  const bool has_auto = listed(kAuto);
  std::string main(kDirect), other(kDirect);
  switch (mode) {
    case ModeKey::Direct:
      break;
    case ModeKey::Split:
      main = chosen;
      break;
    case ModeKey::Smart:
      if (has_auto) main = kAuto;
      break;
    case ModeKey::Global:
      main = chosen;
      other = chosen;
      break;
  }
  return {{
      {kSelectorMain, std::move(main)},
      {kSelectorOther, std::move(other)},
      {kSelectorAd, std::string(ad_block ? kBlock : kDirect)},
      {kSelectorPrivacy, std::string(privacy ? kBlock : kDirect)},
  }};
}

namespace {

bool append_tags(std::vector<json>& outbounds, std::string_view group_tag, std::span<const std::string> node_tags,
                 bool as_run) {
  json* group = find_outbound(outbounds, group_tag);
  if (group == nullptr) return false;
  MemberList members(*group, as_run ? 1 : node_tags.size(), node_tags);
  members.push_distinct(node_tags, as_run);
  (*group)["outbounds"] = members.take();
  return true;
}

// The render's form: the node tags as a run that the writer writes.
bool append_node_tag_run(std::vector<json>& outbounds, std::string_view group_tag,
                         std::span<const std::string> node_tags) {
  return append_tags(outbounds, group_tag, node_tags, true);
}

}  // namespace

bool append_node_tags_to_group(std::vector<json>& outbounds, std::string_view group_tag,
                               std::span<const std::string> node_tags) {
  return append_tags(outbounds, group_tag, node_tags, false);
}

json filter_ipv4_addresses(const json& array) {
  json out = json::array();
  if (!array.is_array()) return out;
  for (const auto& item : array) {
    if (item.is_string() && item.get_ref<const std::string&>().find(':') != std::string::npos) continue;
    out.push_back(item);
  }
  return out;
}

core::Result<std::string> encode_config_json(const json& value, std::string_view message) {
  try {
    std::string text = value.dump(2);
    text.push_back('\n');
    return text;
  } catch (const json::exception& e) {
    return core::app_error("SINGBOX_TEMPLATE_INVALID", message, json{{"reason", e.what()}});
  }
}

RenderOutcome render_singbox_config(const json& login_session, const selection::UserSettings& settings,
                                    const selection::UserSelection& selection, json template_doc,
                                    const RenderOptions& options) {
  const json* package = find_selected_product(login_session, selection.productSid);
  if (package == nullptr) return std::optional<RenderedSingboxConfig>();
  if (!template_doc.is_object()) {
    return core::app_error("SINGBOX_TEMPLATE_INVALID", "Template root must be a JSON object");
  }
  json& config = template_doc;

  const std::vector<const json*> nodes = filter_nodes_by_region(*package, settings.localNodesEnabled,
                                                                selection::usage_region_text(settings.usageRegion));
  const std::optional<std::string> chosen = choose_node(nodes, selection.nodeId);
  std::optional<std::string_view> secure_dns;
  if (auto trimmed = core::trim_unicode(settings.secureDns); !trimmed.empty()) secure_dns = trimmed;

  apply_inbound_rules(config, settings.proxyMode == selection::ProxyMode::SystemProxy);

  std::vector<json> outbounds = take_object_items(config, "outbounds");
  const std::size_t template_outbounds = outbounds.size();
  const auto resolver = resolver_tag(config);
  node_outbound::NodeIdClaims claims(template_tags(config, outbounds));
  // Without "selectorMain" and "auto" the node tags go to the first outbound tagged "node-select",
  // which may be a node's.
  const bool node_select_group = !find_outbound(outbounds, kSelectorMain) && !find_outbound(outbounds, kAuto);
  NodeOutboundText node_text(node_select_group && !find_outbound(outbounds, kNodeSelect)
                                 ? std::optional<std::string_view>(kNodeSelect)
                                 : std::nullopt,
                             nodes.size());
  std::vector<std::string> node_tags;
  node_tags.reserve(nodes.size());
  for (const auto& [id, node] : sorted_by_id(nodes)) {
    auto outbound = claims.claim_id(id) ? build_outbound_object(*package, *node, resolver) : std::nullopt;
    if (!outbound) {
      warn_skipped_node(*node);
      continue;
    }
    const std::string* tag = outbound->text("tag");
    if (tag) node_tags.emplace_back(*tag);
    node_text.add(*outbound, tag != nullptr ? std::string_view(*tag) : std::string_view());
  }
  // An empty "auto" group is refused by the engine, and selectors left on "direct" would carry
  // the user's traffic unprotected: no usable node is no configuration.
  if (node_tags.empty()) return std::unexpected(no_usable_node(*package, nodes.size(), settings.localNodesEnabled));

  const bool in_main = append_node_tag_run(outbounds, kSelectorMain, node_tags);
  append_node_tag_run(outbounds, kAuto, node_tags);
  if (node_select_group && !append_node_tag_run(outbounds, kNodeSelect, node_tags)) {
    if (auto* group = node_text.deferred()) append_node_tag_run(*group, kNodeSelect, node_tags);
  }

  std::vector<std::string> outbound_tags;
  outbound_tags.reserve(outbounds.size() + node_tags.size());
  for (const auto& outbound : outbounds) {
    if (auto tag = core::json_str(core::json_get(outbound, "tag"))) outbound_tags.emplace_back(*tag);
  }
  outbound_tags.insert(outbound_tags.end(), node_tags.begin(), node_tags.end());
  // The chosen id counts only as a node outbound: a template outbound of that tag is no node.
  std::optional<std::string> chosen_node = chosen;
  if (chosen_node && std::find(node_tags.begin(), node_tags.end(), *chosen_node) == node_tags.end()) chosen_node.reset();
  const auto defaults =
      selector_defaults_for_mode(selection.modeKey, chosen_node, std::span<const std::string>(outbound_tags),
                                 settings.adBlockPrimaryEnabled, settings.privacyProtectionEnabled);
  // Selectors the template lacks come after the node outbounds.
  for (const auto& pair : defaults) {
    // "selectorMain" holds every node tag already when it got them above.
    const bool held = in_main && pair.selector == kSelectorMain;
    fill_selector(outbounds, pair, held ? std::span<const std::string>() : std::span<const std::string>(node_tags),
                  node_tags);
  }
  config["outbounds"] = json::array_t(std::make_move_iterator(outbounds.begin()), std::make_move_iterator(outbounds.end()));

  reduce_dns_servers(config);
  if (auto applied = apply_secure_dns(config, secure_dns); !applied) return std::unexpected(std::move(applied.error()));
  if (!options.ipv6_available) strip_ipv6(config);
  point_experimental(config, options);

  RenderedSingboxConfig out;
  out.has_tun = config_has_inbound_type(config, "tun");
  out.has_mixed = config_has_inbound_type(config, "mixed");
  auto text = encode_rendered(config, node_text, template_outbounds, node_tags);
  if (!text) return std::unexpected(std::move(text.error()));
  out.config_text = std::move(*text);
  out.sid = rendered_sid(*package);
  out.node_id = chosen;
  out.local_nodes = on_off(settings.localNodesEnabled);
  out.ad_block = on_off(settings.adBlockPrimaryEnabled);
  out.privacy = on_off(settings.privacyProtectionEnabled);
  out.region = settings.usageRegion;
  out.mode = selection.modeKey;
  return out;
}

}  // namespace taloma::singbox
