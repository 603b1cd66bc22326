/*
 * Turns activity JSON text into a SET_ACTIVITY frame on a Discord socket. Text goes through a
 * strict reader driven by tables: one generic record routine walks an array of field entries, and
 * an entry for a nested record calls that routine again with its own table. The resulting
 * structure is then rebuilt as fresh JSON, wrapped with the process id and a nonce, and handed to
 * the frame sender. The first error at any depth travels straight back up as text, so nothing is
 * sent unless the whole input was read. The tables are filled during static initialisation, so
 * reading must not start before that.
 */
#include "discord_presence/activity.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <limits>

#include "core/encoding.hpp"
#include "core/json_util.hpp"
#include "discord_presence/discord_ipc/json_reader.hpp"

namespace taloma::discord_presence {
namespace {

using discord_ipc::JsonNumber;
using discord_ipc::JsonReader;
using Status = JsonReader::Status;

// Builds the error for a value of the wrong kind, naming what was found. If the value is itself
// malformed, describing it fails and that error is returned instead. The bare unexpected converts
// to the Status of whichever reader returns it.
std::unexpected<std::string> invalid_type(JsonReader& r, std::string_view expected) {
  auto seen = r.describe_value();
  if (!seen) return std::unexpected(std::move(seen.error()));
  return std::unexpected(r.error(fmt::format("invalid type: {}, expected {}", *seen, expected)));
}

Status read_text(JsonReader& r, std::string& out) {
  if (r.peek() != '"') return invalid_type(r, "a string");
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

// Null leaves `out` as it was, which means absent because callers start from a default record. The
// text is read into a local first, so a failed read does not make the field look present.
Status read_optional_text(JsonReader& r, std::optional<std::string>& out) {
  if (r.eat_null()) return {};
  std::string s;
  if (auto st = read_text(r, s); !st) return st;
  out = std::move(s);
  return {};
}

// Reads one integer that must fit `Int`; `name` is only the type name used in messages. Nothing is
// clamped or rounded, and `out` is written only once the value is known to fit.
template <class Int>
Status read_int(JsonReader& r, Int& out, std::string_view name) {
  const int c = r.peek();
  // Tested before read_number so that a string, object or literal is reported as a type mismatch
  // and not as a bad number.
  if (c != '-' && (c < '0' || c > '9')) return invalid_type(r, name);
  auto n = r.read_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case JsonNumber::Kind::Float:
      return std::unexpected(r.error(fmt::format("invalid type: floating point `{}`, expected {}", n->f, name)));
    case JsonNumber::Kind::Unsigned:
      // The maximum is never negative, so widening it to unsigned is exact. For i32, 2147483647
      // passes and 2147483648 is refused.
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        return std::unexpected(r.error(fmt::format("invalid value: integer `{}`, expected {}", n->u, name)));
      }
      out = static_cast<Int>(n->u);
      return {};
    case JsonNumber::Kind::Signed:
      // Only the lower bound is compared, which relies on the Signed kind carrying negative
      // numbers. For i32, -2147483648 passes and -2147483649 is refused.
      if (n->i < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
        return std::unexpected(r.error(fmt::format("invalid value: integer `{}`, expected {}", n->i, name)));
      }
      out = static_cast<Int>(n->i);
      return {};
  }
  return {};
}

Status read_optional_i64(JsonReader& r, std::optional<std::int64_t>& out) {
  if (r.eat_null()) return {};
  std::int64_t v = 0;
  if (auto st = read_int(r, v, "i64"); !st) return st;
  out = v;
  return {};
}

// Reads null or an array of exactly two i32 values. `out` is assigned only after the closing
// bracket, so a half-read pair is never stored.
Status read_size(JsonReader& r, std::optional<std::array<std::int32_t, 2>>& out) {
  if (r.eat_null()) return {};
  if (r.peek() != '[') return invalid_type(r, "a tuple of size 2");
  (void)r.begin_array();
  std::array<std::int32_t, 2> size{};
  bool first = true;
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    // `i` is the number of elements already read: `[5]` stops here with "invalid length 1".
    if (!*more) return std::unexpected(r.error(fmt::format("invalid length {}, expected a tuple of size 2", i)));
    if (auto st = read_int(r, size[i], "i32"); !st) return st;
  }
  // A third call is needed even after two good elements: it moves past the closing bracket, or
  // finds an extra element, which is refused.
  auto more = r.next_element(first);
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return std::unexpected(r.error("trailing characters"));
  out = size;
  return {};
}

// Names match exactly, case included. The numbers sent later come from the enum values and not
// from positions here: "Watching" is third in this table but is written as 3 because of its
// enumerator.
constexpr std::pair<std::string_view, ActivityType> kTypeNames[] = {{"Playing", ActivityType::Playing},
                                                                    {"Listening", ActivityType::Listening},
                                                                    {"Watching", ActivityType::Watching},
                                                                    {"Competing", ActivityType::Competing}};

Status type_from_name(JsonReader& r, const std::string& name, ActivityType& out) {
  for (const auto& [text, type] : kTypeNames) {
    if (name == text) {
      out = type;
      return {};
    }
  }
  // The accepted names are spelled out in this message, so a change to kTypeNames has to be
  // repeated here.
  return std::unexpected(r.error(fmt::format(
      "unknown variant `{}`, expected one of `Playing`, `Listening`, `Watching`, `Competing`", name)));
}

// A name, or an object whose one key is a name with the value null.
Status read_optional_type(JsonReader& r, std::optional<ActivityType>& out) {
  if (r.eat_null()) return {};
  ActivityType type{};
  if (r.peek() == '"') {
    auto name = r.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto st = type_from_name(r, *name, type); !st) return st;
    out = type;
    return {};
  }
  if (r.peek() != '{') return invalid_type(r, "enum ActivityType");
  (void)r.begin_object();
  bool first = true;
  auto key = r.next_key(first);
  if (!key) return std::unexpected(std::move(key.error()));
  // An empty object names no variant, so it is refused and not treated as absent.
  if (!*key) return std::unexpected(r.error("invalid type: map, expected enum ActivityType"));
  if (auto st = type_from_name(r, **key, type); !st) return st;
  // In the object form the key carries all the information: `{"Watching": null}` gives Watching,
  // while `{"Watching": 1}` fails here.
  if (!r.eat_null()) return invalid_type(r, "unit variant");
  auto end = r.next_key(first);
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end) return std::unexpected(r.error("expected `}`"));
  out = type;
  return {};
}

// One row of a record's table: the key to match, the function that reads its value into the
// record, and whether the object form must contain it. The array form ignores `required`, since
// there every position must be filled.
template <class T>
struct Field {
  std::string_view key;
  std::function<Status(JsonReader&, T&)> read;
  bool required = false;
};

// A record as an object by key or as an array of all its fields in declaration order.
template <class T, std::size_t N>
Status read_record(JsonReader& r, T& out, std::string_view name, const std::array<Field<T>, N>& fields) {
  const int c = r.peek();
  bool first = true;
  if (c == '[') {
    (void)r.begin_array();
    // Position decides the field, so an absent optional field must be written as null. A Button
    // given as `["a"]` fails with "invalid length 1, expected struct Button with 2 elements".
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        return std::unexpected(
            r.error(fmt::format("invalid length {}, expected struct {} with {} elements", i, name, N)));
      }
      if (auto st = fields[i].read(r, out); !st) return st;
    }
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return std::unexpected(r.error("trailing characters"));
    return {};
  }
  if (c != '{') return invalid_type(r, fmt::format("struct {}", name));
  (void)r.begin_object();
  // Tracks which keys occurred, not which got a value, so a key given as null still counts as
  // seen.
  std::array<bool, N> seen{};
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::size_t i = 0;
    while (i < N && fields[i].key != **key) ++i;
    if (i == N) {
      // The value of an unknown key must still be consumed, or the next next_key call would start
      // in the middle of it. Unknown keys are not tracked, so repeating one is accepted.
      if (auto st = r.skip_value(); !st) return st;
      continue;
    }
    if (seen[i]) return std::unexpected(r.error(fmt::format("duplicate field `{}`", fields[i].key)));
    seen[i] = true;
    if (auto st = fields[i].read(r, out); !st) return st;
  }
  // Checked only after the object has closed, since keys may come in any order. With several
  // missing, the first in table order is reported.
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(r.error(fmt::format("missing field `{}`", fields[i].key)));
    }
  }
  return {};
}

// The pointer to member lets one lambda body serve every optional text field of any record.
template <class T>
Field<T> text_field(std::string_view key, std::optional<std::string> T::*member) {
  return {key, [member](JsonReader& r, T& t) { return read_optional_text(r, t.*member); }};
}

// Makes a field entry for a nested record. `fields` is captured by reference and `name` as a view,
// so both must outlive the entry; the tables at namespace scope and string literals do. The part
// is read into a local and moved in only on success. Null leaves the member absent, whereas `{}`
// makes it present with all its own fields absent.
template <class T, class Part, std::size_t N>
Field<T> record_field(std::string_view key, std::string_view name, std::optional<Part> T::*member,
                      const std::array<Field<Part>, N>& fields) {
  return {key, [member, name, &fields](JsonReader& r, T& t) -> Status {
            if (r.eat_null()) return {};
            Part part;
            if (auto st = read_record(r, part, name, fields); !st) return st;
            t.*member = std::move(part);
            return {};
          }};
}

// Row order here, as in the tables below, is the order of the array form, so reordering rows
// changes which inputs are accepted: `[1000, null]` sets start to 1000 and leaves end absent.
const std::array<Field<Timestamps>, 2> kTimestampFields = {
    Field<Timestamps>{"start", [](JsonReader& r, Timestamps& t) { return read_optional_i64(r, t.start); }},
    Field<Timestamps>{"end", [](JsonReader& r, Timestamps& t) { return read_optional_i64(r, t.end); }}};

const std::array<Field<Party>, 2> kPartyFields = {
    text_field<Party>("id", &Party::id),
    Field<Party>{"size", [](JsonReader& r, Party& p) { return read_size(r, p.size); }}};

const std::array<Field<Assets>, 4> kAssetFields = {
    text_field<Assets>("large_image", &Assets::large_image), text_field<Assets>("large_text", &Assets::large_text),
    text_field<Assets>("small_image", &Assets::small_image), text_field<Assets>("small_text", &Assets::small_text)};

const std::array<Field<Secrets>, 3> kSecretFields = {text_field<Secrets>("join", &Secrets::join),
                                                     text_field<Secrets>("spectate", &Secrets::spectate),
                                                     text_field<Secrets>("match", &Secrets::match)};

// Both fields are required and use read_text, which does not accept null: `{"label": "x"}` fails
// with "missing field `url`", and a null label is a type error.
const std::array<Field<Button>, 2> kButtonFields = {
    Field<Button>{"label", [](JsonReader& r, Button& b) { return read_text(r, b.label); }, true},
    Field<Button>{"url", [](JsonReader& r, Button& b) { return read_text(r, b.url); }, true}};

// An empty array gives a present, empty list, which is later written as `[]`; null leaves the list
// absent and the key is not written. One bad button fails the whole read.
Status read_buttons(JsonReader& r, std::optional<std::vector<Button>>& out) {
  if (r.eat_null()) return {};
  if (r.peek() != '[') return invalid_type(r, "a sequence");
  (void)r.begin_array();
  std::vector<Button> buttons;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    Button b;
    if (auto st = read_record(r, b, "Button", kButtonFields); !st) return st;
    buttons.push_back(std::move(b));
  }
  out = std::move(buttons);
  return {};
}

// The top-level table, tying the nested ones together. The array form of an activity therefore
// needs eight elements in this order, which must stay that of the struct's declaration.
const std::array<Field<Activity>, 8> kActivityFields = {
    text_field<Activity>("state", &Activity::state),
    text_field<Activity>("details", &Activity::details),
    record_field<Activity>("timestamps", "Timestamps", &Activity::timestamps, kTimestampFields),
    record_field<Activity>("party", "Party", &Activity::party, kPartyFields),
    record_field<Activity>("assets", "Assets", &Activity::assets, kAssetFields),
    record_field<Activity>("secrets", "Secrets", &Activity::secrets, kSecretFields),
    Field<Activity>{"buttons", [](JsonReader& r, Activity& a) { return read_buttons(r, a.buttons); }},
    Field<Activity>{"type", [](JsonReader& r, Activity& a) { return read_optional_type(r, a.type); }}};

void put_text(nlohmann::json& obj, std::string_view key, const std::optional<std::string>& text) {
  if (text) obj[std::string(key)] = core::optional_string_json(text);
}

void put_int(nlohmann::json& obj, std::string_view key, const std::optional<std::int64_t>& value) {
  if (value) obj[std::string(key)] = *value;
}

void put_type(nlohmann::json& obj, const std::optional<ActivityType>& type) {
  if (type) obj["type"] = static_cast<int>(*type);
}

void put_buttons(nlohmann::json& obj, const std::optional<std::vector<Button>>& buttons) {
  if (!buttons) return;
  // Starting from an explicit array keeps an empty list as `[]`; a default json value would be
  // written as null. Each pushed brace list becomes an object because its elements are pairs led
  // by a string.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& b : *buttons) list.push_back({{"label", b.label}, {"url", b.url}});
  obj["buttons"] = std::move(list);
}

}  // namespace

std::expected<Activity, std::string> read_activity(std::string_view text) {
  JsonReader r(text);
  // Encoding is checked over the whole text before any parsing, so bad UTF-8 is reported ahead of
  // any syntax error, even one that comes earlier in the text.
  if (auto bad = discord_ipc::utf8_error(text)) return std::unexpected(*bad);
  Activity activity;
  if (auto st = read_record(r, activity, "Activity", kActivityFields); !st) return std::unexpected(st.error());
  // read_record stops at the end of the activity itself; this call is what refuses further text
  // after it.
  if (auto st = r.finish(); !st) return std::unexpected(st.error());
  return activity;
}

nlohmann::json activity_to_json(const Activity& a) {
  nlohmann::json out = nlohmann::json::object();
  put_text(out, "state", a.state);
  put_text(out, "details", a.details);
  if (a.timestamps) {
    nlohmann::json t = nlohmann::json::object();
    put_int(t, "start", a.timestamps->start);
    put_int(t, "end", a.timestamps->end);
    out["timestamps"] = std::move(t);
  }
  if (a.party) {
    nlohmann::json p = nlohmann::json::object();
    put_text(p, "id", a.party->id);
    // A brace list of two numbers becomes a JSON array, so a size of 2 and 5 is written as
    // `[2,5]`.
    if (a.party->size) p["size"] = {(*a.party->size)[0], (*a.party->size)[1]};
    out["party"] = std::move(p);
  }
  if (a.assets) {
    nlohmann::json s = nlohmann::json::object();
    put_text(s, "large_image", a.assets->large_image);
    put_text(s, "large_text", a.assets->large_text);
    put_text(s, "small_image", a.assets->small_image);
    put_text(s, "small_text", a.assets->small_text);
    out["assets"] = std::move(s);
  }
  if (a.secrets) {
    nlohmann::json s = nlohmann::json::object();
    put_text(s, "join", a.secrets->join);
    put_text(s, "spectate", a.secrets->spectate);
    put_text(s, "match", a.secrets->match);
    out["secrets"] = std::move(s);
  }
  put_buttons(out, a.buttons);
  put_type(out, a.type);
  return out;
}

// With only the type set to Watching, pid 42 and nonce "n", the result is
// `{"args":{"activity":{"type":3},"pid":42},"cmd":"SET_ACTIVITY","nonce":"n"}`.
std::expected<nlohmann::json, discord_ipc::IpcError> set_activity_command(const Activity& activity,
                                                                          std::uint32_t pid,
                                                                          std::optional<std::string> nonce) {
  if (!nonce) return std::unexpected(discord_ipc::IpcError{"Couldn't create a nonce for the Discord command"});
  nlohmann::json args = nlohmann::json::object();
  args["activity"] = activity_to_json(activity);
  args["pid"] = pid;
  nlohmann::json command = nlohmann::json::object();
  command["args"] = std::move(args);
  command["cmd"] = "SET_ACTIVITY";
  command["nonce"] = std::move(*nonce);
  return command;
}

// Reading and building both finish before the socket is touched. Success means only that the
// socket took all the bytes, not that the client accepted the activity. A negative socket is
// reported by send_frame, so an unreadable text is the error seen when both are wrong.
discord_ipc::IpcStatus discord_set_activity(int socket, std::string_view activity_json) {
  auto activity = read_activity(activity_json);
  if (!activity) return std::unexpected(discord_ipc::IpcError{std::move(activity.error())});
  auto command = set_activity_command(*activity, static_cast<std::uint32_t>(::getpid()), core::uuid_v4());
  if (!command) return std::unexpected(std::move(command.error()));
  return discord_ipc::send_frame(socket, *command, discord_ipc::kOpFrame);
}

}  // namespace taloma::discord_presence
