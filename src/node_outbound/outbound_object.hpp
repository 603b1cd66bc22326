#pragma once

// An engine outbound while it is built: an object of texts, numbers, flags, lists of texts and
// nested objects under fixed names. Lighter than a JSON document (no tree node per member, keys not
// copied), so the configuration can write a large product's outbounds without building documents;
// to_json gives the document for everyone else.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace taloma::node_outbound {

class OutboundObject {
 public:
  enum class Kind { Text, Number, Flag, Texts, Object };

  // One member per key, kept in the order first set; visit_in_key_order gives the order a JSON
  // document writes its keys (byte order). Sorting once when written is cheaper than keeping
  // these large members sorted while they are set.
  struct Member {
    std::string_view key;  // a literal: the object never owns its keys
    Kind kind = Kind::Text;
    std::string text;
    std::int64_t number = 0;
    bool flag = false;
    std::vector<std::string> texts;
    std::vector<Member> members;  // of a nested object
  };

  // Each sets `key`, replacing a member of that key. `key` must outlive the object.
  void set_text(std::string_view key, std::string text);
  void set_number(std::string_view key, std::int64_t number);
  void set_flag(std::string_view key, bool flag);
  void set_texts(std::string_view key, std::vector<std::string> texts);
  void set_object(std::string_view key, OutboundObject object);

  // Room for that many members without growing.
  void reserve(std::size_t members) { members_.reserve(members); }

  bool empty() const { return members_.empty(); }
  // The text member of that key; nullptr when there is none or it is no text.
  const std::string* text(std::string_view key) const;
  std::span<const Member> members() const { return members_; }

  // Byte order of two keys, as string_view's operator< gives it, but inline: the library's
  // compare call costs more than these short keys.
  static bool key_less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }

  // Calls `visit(member)` for each of `members` (an object's, or a nested object's) in key order.
  template <typename Visit>
  static void visit_in_key_order(std::span<const Member> members, Visit&& visit) {
    std::array<const Member*, 32> small;
    std::vector<const Member*> large;
    std::span<const Member*> order(small.data(), members.size());
    if (members.size() > small.size()) {
      large.resize(members.size());
      order = large;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      // An insertion sort: objects hold a dozen members at most.
      const Member* m = &members[i];
      std::size_t j = i;
      for (; j > 0 && key_less(m->key, order[j - 1]->key); --j) order[j] = order[j - 1];
      order[j] = m;
    }
    for (const Member* m : order) visit(*m);
  }

  nlohmann::json to_json() const;

 private:
  Member& slot(std::string_view key, Kind kind);

  std::vector<Member> members_;
};

}  // namespace taloma::node_outbound
