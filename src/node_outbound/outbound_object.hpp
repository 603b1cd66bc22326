#pragma once

// An engine outbound while it is built: an object of texts, numbers, flags, lists of texts and
// nested objects under fixed names. Lighter than a JSON document (no tree node per member, keys not
// copied), so the configuration can write a large product's outbounds without building documents;
// to_json gives the document for everyone else.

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

  // Members are kept in the order a JSON document writes its keys (byte order), one per key.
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

  nlohmann::json to_json() const;

 private:
  Member& slot(std::string_view key, Kind kind);

  std::vector<Member> members_;
};

}  // namespace taloma::node_outbound
