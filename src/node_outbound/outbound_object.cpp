/*
 * Turns the flat member list of an outbound into a JSON document and keeps that list to one member
 * per key. All the setters go through one lookup that finds or adds the member, after which they
 * fill only the field their kind names. The conversion reads the same kind to pick that field and
 * recurses into nested objects.
 */
#include "node_outbound/outbound_object.hpp"

#include <algorithm>

namespace taloma::node_outbound {

using nlohmann::json;

namespace {

// Members of a nested object (tls, transport, headers) rarely number more.
constexpr std::size_t kSmallObject = 4;

// Relies on the unique keys that slot keeps and on visit_in_key_order handing members over sorted.
// Nested objects are sorted again at their own level by the recursive call.
json members_to_json(std::span<const OutboundObject::Member> members) {
  json out = json::object();
  auto& object = out.get_ref<json::object_t&>();
  OutboundObject::visit_in_key_order(members, [&](const OutboundObject::Member& m) {
    json value;
    switch (m.kind) {
      case OutboundObject::Kind::Text:
        value = m.text;
        break;
      case OutboundObject::Kind::Number:
        // An explicit signed integer, as json_set_i64 writes it.
        value = static_cast<json::number_integer_t>(m.number);
        break;
      case OutboundObject::Kind::Flag:
        value = m.flag;
        break;
      case OutboundObject::Kind::Texts:
        // Starting from an array makes an empty list come out as [] rather than null.
        value = json::array();
        for (const auto& text : m.texts) value.push_back(text);
        break;
      case OutboundObject::Kind::Object:
        value = members_to_json(m.members);
        break;
    }
    // Each key sorts after those already in the map, so the end is the right hint and the
    // insertion needs no search. Out of order, the result would be the same, only slower.
    object.emplace_hint(object.end(), std::string(m.key), std::move(value));
  });
  return out;
}

}  // namespace

OutboundObject::Member& OutboundObject::slot(std::string_view key, Kind kind) {
  // Skips the small growth steps of a vector; a capacity set earlier through reserve() is left
  // alone.
  if (members_.capacity() == 0) members_.reserve(kSmallObject);
  auto at = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
  // A repeated key keeps its place but is reset whole, so that a text replaced by a number leaves
  // no old text behind. The returned reference holds only until the next member is added, which
  // may move them all.
  Member& m = at == members_.end() ? members_.emplace_back() : (*at = Member{});
  m.key = key;
  m.kind = kind;
  return m;
}

void OutboundObject::set_text(std::string_view key, std::string text) { slot(key, Kind::Text).text = std::move(text); }

void OutboundObject::set_number(std::string_view key, std::int64_t number) { slot(key, Kind::Number).number = number; }

void OutboundObject::set_flag(std::string_view key, bool flag) { slot(key, Kind::Flag).flag = flag; }

void OutboundObject::set_texts(std::string_view key, std::vector<std::string> texts) {
  slot(key, Kind::Texts).texts = std::move(texts);
}

void OutboundObject::set_object(std::string_view key, OutboundObject object) {
  slot(key, Kind::Object).members = std::move(object.members_);
}

const std::string* OutboundObject::text(std::string_view key) const {
  for (const auto& m : members_) {
    // Keys are unique, so the first match settles the answer even when its kind is wrong.
    if (m.key == key) return m.kind == Kind::Text ? &m.text : nullptr;
  }
  return nullptr;
}

json OutboundObject::to_json() const { return members_to_json(members_); }

}  // namespace taloma::node_outbound
