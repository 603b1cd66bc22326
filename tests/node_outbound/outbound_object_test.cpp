#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node_outbound/outbound_object.hpp"

using nlohmann::json;
using taloma::node_outbound::OutboundObject;

// The render writes members in the order visited, so it has to be the document's key order, with a
// later set of a key replacing the earlier member whatever its kind.
TEST(OutboundObject, VisitsKeysInDocumentOrderAndReplacesByKey) {
  OutboundObject tls;
  tls.set_flag("enabled", true);
  tls.set_texts("alpn", {"h2", "http/1.1"});
  OutboundObject out;
  for (const char* key : {"type", "tag", "server_port", "server", "tls", "Zeta", "a", "_"}) out.set_text(key, key);
  out.set_number("server_port", -1);
  out.set_object("tls", std::move(tls));
  out.set_object("empty", OutboundObject());
  out.set_text("type", "socks");

  std::vector<std::string_view> keys;
  OutboundObject::visit_in_key_order(out.members(), [&](const OutboundObject::Member& m) { keys.push_back(m.key); });
  EXPECT_EQ(keys, (std::vector<std::string_view>{"Zeta", "_", "a", "empty", "server", "server_port", "tag", "tls",
                                                  "type"}));
  EXPECT_EQ(out.to_json(), json::parse(R"({"Zeta": "Zeta", "_": "_", "a": "a", "empty": {}, "server": "server",
      "server_port": -1, "tag": "tag", "tls": {"alpn": ["h2", "http/1.1"], "enabled": true}, "type": "socks"})"));
  EXPECT_EQ(out.to_json()["server_port"].type(), json::value_t::number_integer);
  ASSERT_NE(out.text("type"), nullptr);
  EXPECT_EQ(*out.text("type"), "socks");
  EXPECT_EQ(out.text("server_port"), nullptr);  // no text
  EXPECT_EQ(out.text("missing"), nullptr);
}

// Past the few members an outbound holds, the order comes from the heap-held path.
TEST(OutboundObject, VisitsManyMembersInKeyOrder) {
  std::vector<std::string> names;
  for (int i = 40; i > 0; --i) names.push_back("k" + std::to_string(i));
  OutboundObject out;
  for (const auto& name : names) out.set_number(name, 1);
  std::vector<std::string_view> keys;
  OutboundObject::visit_in_key_order(out.members(), [&](const OutboundObject::Member& m) { keys.push_back(m.key); });
  ASSERT_EQ(keys.size(), names.size());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(out.to_json().size(), names.size());
}
