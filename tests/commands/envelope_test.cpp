/*
 * Pins how JSON sent by the page turns into typed values, and how a handler's outcome turns into
 * reply text. Tables of cases run raw JSON through the request decoder and then through the
 * payload decoders, comparing either the decoded value or the exact error text. Payload refusals
 * go through message_of, which also checks the error code, so their tables hold just the messages.
 * In between, response tests build an envelope with from_outcome and compare what to_json_text
 * writes. The tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/envelope.hpp"
#include "support/hostile_json.hpp"

using nlohmann::json;
using namespace taloma::commands;
using taloma::core::make_app_error;

namespace {

// One row is either an acceptance or a refusal, and `channel` decides which: when it is set,
// `payload` must be set too and `error` is not read; when it is nullptr, only `error` is read.
struct RequestCase {
  const char* name;
  const char* value;          // JSON text of `request`
  const char* channel;        // expected channel, or nullptr when refused
  const char* payload;        // expected payload JSON text
  const char* error;          // expected decoder text when refused
};
// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failure output in place of the raw bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestDecoding : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestDecoding, DecodesOrNamesTheFault) {
  const auto& c = GetParam();
  auto decoded = decode_ipc_invoke_request(json::parse(c.value));
  if (c.channel) {
    // Stops the test here on a refusal, because the two lines below dereference the result; the
    // decoder's own text is added to the failure message.
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->channel, c.channel);
    // Compared as JSON values, not text, so spacing and key order in the table do not matter. An
    // absent payload must come out as JSON null, which is why ChannelOnly and NullPayload expect
    // the same row values.
    EXPECT_EQ(decoded->payload, json::parse(c.payload));
  } else {
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

// A request may be an object or an array read by position. `["vpn:getStatus"]` is accepted with a
// null payload, while `[]` has no channel and is refused with length 0; `["a",1,2]` is refused
// with its full length 3. Extra keys in an object are ignored, but extra array elements are not.
// The channel text is neither trimmed nor checked at this stage, so " Vpn:start " and "" both
// pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestDecoding,
    testing::Values(
        RequestCase{"ChannelOnly", R"({"channel":"vpn:getStatus"})", "vpn:getStatus", "null", nullptr},
        RequestCase{"NullPayload", R"({"channel":"vpn:getStatus","payload":null})", "vpn:getStatus", "null", nullptr},
        RequestCase{"ObjectPayload", R"({"channel":"x","payload":{"a":[1,2]}})", "x", R"({"a":[1,2]})", nullptr},
        RequestCase{"ThirdKeyIgnored", R"({"channel":"x","payload":3,"extra":true})", "x", "3", nullptr},
        RequestCase{"ChannelKeptAsSent", R"({"channel":" Vpn:start "})", " Vpn:start ", "null", nullptr},
        RequestCase{"EmptyChannel", R"({"channel":""})", "", "null", nullptr},
        RequestCase{"ArrayOfOne", R"(["vpn:getStatus"])", "vpn:getStatus", "null", nullptr},
        RequestCase{"ArrayOfTwo", R"(["a",{"b":2}])", "a", R"({"b":2})", nullptr},
        RequestCase{"MissingChannel", R"({"payload":{}})", nullptr, nullptr, "missing field `channel`"},
        RequestCase{"IntegerChannel", R"({"channel":5})", nullptr, nullptr,
                    "invalid type: integer `5`, expected a string"},
        RequestCase{"NegativeChannel", R"({"channel":-3})", nullptr, nullptr,
                    "invalid type: integer `-3`, expected a string"},
        RequestCase{"FloatChannel", R"({"channel":2.5})", nullptr, nullptr,
                    "invalid type: floating point `2.5`, expected a string"},
        RequestCase{"NullChannel", R"({"channel":null})", nullptr, nullptr, "invalid type: null, expected a string"},
        RequestCase{"BoolChannel", R"({"channel":false})", nullptr, nullptr,
                    "invalid type: boolean `false`, expected a string"},
        RequestCase{"ArrayChannel", R"({"channel":["x"]})", nullptr, nullptr, "invalid type: sequence, expected a string"},
        RequestCase{"ObjectChannel", R"({"channel":{}})", nullptr, nullptr, "invalid type: map, expected a string"},
        RequestCase{"WrongTypeBeatsMissing", R"({"payload":1,"channel":7})", nullptr, nullptr,
                    "invalid type: integer `7`, expected a string"},
        RequestCase{"EmptyArray", "[]", nullptr, nullptr,
                    "invalid length 0, expected struct IpcInvokeRequest with 2 elements"},
        RequestCase{"ArrayTooLong", R"(["a",1,2])", nullptr, nullptr,
                    "invalid length 3, expected fewer elements in array"},
        RequestCase{"ArrayWrongElement", "[5]", nullptr, nullptr, "invalid type: integer `5`, expected a string"},
        RequestCase{"Null", "null", nullptr, nullptr, "invalid type: null, expected struct IpcInvokeRequest"},
        RequestCase{"String", R"("vpn:start")", nullptr, nullptr,
                    R"(invalid type: string "vpn:start", expected struct IpcInvokeRequest)"},
        RequestCase{"Integer", "42", nullptr, nullptr, "invalid type: integer `42`, expected struct IpcInvokeRequest"},
        RequestCase{"Bool", "true", nullptr, nullptr, "invalid type: boolean `true`, expected struct IpcInvokeRequest"}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

TEST(UnexpectedValueText, FloatsAndStringsAsTheDecoderWritesThem) {
  // The value 18446744073709551615 is the largest unsigned 64-bit number and must not turn
  // negative or into a float. In the control character row the literal is split after `\x01`,
  // since a following `b` would otherwise be read as another hex digit.
  struct Case {
    json value;
    const char* text;
  } cases[] = {
      {1.0, "floating point `1.0`"},
      {-2.5, "floating point `-2.5`"},
      {0.1, "floating point `0.1`"},
      {123.456, "floating point `123.456`"},
      {1e15, "floating point `1000000000000000.0`"},
      {1e16, "floating point `1e16`"},
      {1e20, "floating point `1e20`"},
      {1.25e21, "floating point `1.25e21`"},
      {0.0001, "floating point `0.0001`"},
      {1e-5, "floating point `0.00001`"},
      {1e-6, "floating point `1e-6`"},
      {1.5e-7, "floating point `1.5e-7`"},
      {0.0, "floating point `0.0`"},
      {json(18446744073709551615ull), "integer `18446744073709551615`"},
      {json("say \"hi\"\n\t\\"), R"(string "say \"hi\"\n\t\\")"},
      {json(std::string("a\x01" "b", 3)), R"(string "a\u{1}b")"},
      {json("caf\xc3\xa9"), "string \"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(unexpected_value_text(c.value), c.text) << c.value.dump();
}

// The outer keys must come out as ok, data, error, whereas a plain nlohmann object would sort them
// as data, error, ok. Objects inside `data` and `details` do follow that sorted order, so `z`
// before `a` on input is written as `a` before `z`.
TEST(IpcInvokeResponse, EnvelopeKeepsItsKeyOrderAndSortsInnerKeys) {
  // The two VPN_X rows separate absent details from null details: without a third argument the key
  // is left out, with an explicit JSON null it is written as `"details":null`. A successful
  // outcome holding null still counts as ok.
  struct Case {
    IpcInvokeResponse response;
    const char* text;
  } cases[] = {
      {IpcInvokeResponse::from_outcome(json(nullptr)), R"({"ok":true,"data":null,"error":null})"},
      {IpcInvokeResponse::from_outcome(json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}),
       R"({"ok":true,"data":{"a":{"b":null,"y":true},"z":1},"error":null})"},
      {IpcInvokeResponse::from_outcome(std::unexpected(make_app_error("VPN_X", "no details"))),
       R"({"ok":false,"data":null,"error":{"code":"VPN_X","message":"no details"}})"},
      {IpcInvokeResponse::from_outcome(std::unexpected(make_app_error("VPN_X", "null details", json(nullptr)))),
       R"({"ok":false,"data":null,"error":{"code":"VPN_X","message":"null details","details":null}})"},
      {IpcInvokeResponse::from_outcome(
           std::unexpected(make_app_error("E", "m", json{{"state", "x"}, {"path", "/p"}}))),
       R"({"ok":false,"data":null,"error":{"code":"E","message":"m","details":{"path":"/p","state":"x"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.response.to_json_text(), c.text);
}

// Byte 0xff can never occur in UTF-8, and nlohmann's dump throws on such input under its default
// error handling. A handler that returns such text must still produce a reply the page can parse.
TEST(IpcInvokeResponse, InvalidUtf8FromAHandlerStillWrites) {
  auto response = IpcInvokeResponse::from_outcome(json(std::string("bad \xff byte")));
  std::string text;
  // The assignment sits inside the macro so that the text is kept for the parse below; a throw
  // ends the test before an empty string is parsed.
  ASSERT_NO_THROW(text = response.to_json_text());
  json parsed;
  EXPECT_NO_THROW(parsed = json::parse(text));
  // Only the type is checked, so how the bad byte is replaced stays open.
  EXPECT_TRUE(parsed["data"].is_string());
}

// Covers both places where a handler can put a deep value, the data and the error details. Each is
// replaced by null on its own: the rest of the envelope, including code and message, is still
// written.
TEST(IpcInvokeResponse, ValuesNestedPastTheWritersBoundAreWrittenAsNullUnwalked) {
  const std::size_t kDeep = 200'000;  // far past what a recursive walk survives
  auto data = IpcInvokeResponse::from_outcome(taloma::testing::nested_array_value(kDeep));
  EXPECT_EQ(data.to_json_text(), R"({"ok":true,"data":null,"error":null})");
  // Moved, never copied: a copy would itself recurse.
  auto error = make_app_error("X", "m", taloma::testing::nested_array_value(kDeep));
  // Only the start of the debug text is compared, which is enough to show that the deep value
  // really is inside the error before it goes into the envelope.
  EXPECT_TRUE(taloma::core::debug_string(error).starts_with(R"(AppError { code: "X", message: "m", details: Some(Array [Array [)"));
  // The move carries the nested arrays over by pointer, so this step does not walk the 200,000
  // levels.
  auto failed = IpcInvokeResponse::from_outcome(std::unexpected(std::move(error)));
  EXPECT_EQ(failed.to_json_text(), R"({"ok":false,"data":null,"error":{"code":"X","message":"m","details":null}})");
  // What a reader hands on, wrapped a few levels, is written whole.
  const json readable = {{"wrapped", taloma::testing::nested_array_value(256)}};
  // With the wrapping object this value is one level deeper than the 256 arrays and must still be
  // written in full, so the writer's bound has to lie above that depth. Copying it is harmless at
  // this size.
  EXPECT_EQ(IpcInvokeResponse::from_outcome(readable).to_json_text(),
            R"({"ok":true,"data":)" + readable.dump() + R"(,"error":null})");
}

// ---- typed payloads ----

struct PayloadCase {
  // Shared by the payload suites below; each suite decides how a decoded value is turned into the
  // text compared with `expect`.
  const char* name;
  const char* payload;
  const char* expect;  // decoded value as JSON text, or the error message
  // Selects how `expect` is read: true for a decoded value, false for an error message.
  bool ok;
};
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

// Checks what the payload refusals have in common and returns the part that differs. It uses
// EXPECT because the ASSERT macros return void and do not compile in a function that returns a
// string.
std::string message_of(const taloma::core::AppError& e) {
  EXPECT_EQ(e.code, "VALIDATION_ERROR");
  EXPECT_FALSE(e.details.has_value());
  return e.message;
}

class VpnStart : public testing::TestWithParam<PayloadCase> {};
TEST_P(VpnStart, Decodes) {
  const auto& c = GetParam();
  auto r = decode_vpn_start_payload(json::parse(c.payload));
  // Both sides must agree before going on, since the next lines read either the value or the
  // error, and each exists only in its own case.
  ASSERT_EQ(r.has_value(), c.ok);
  if (c.ok) EXPECT_EQ(json(r->automatic).dump(), c.expect);
  else EXPECT_EQ(message_of(r.error()), c.expect);
}
// The flag is optional but not nullable: `{}` and `[]` give false, while `{"automatic":null}` is
// refused as a wrong type. A null payload is refused as well, so a caller without options has to
// send an empty object or array.
INSTANTIATE_TEST_SUITE_P(
    Cases, VpnStart,
    testing::Values(
        PayloadCase{"Null", "null", "invalid request payload: invalid type: null, expected struct VpnStartPayload", false},
        PayloadCase{"EmptyObject", "{}", "false", true}, PayloadCase{"True", R"({"automatic":true})", "true", true},
        PayloadCase{"ExtraKey", R"({"automatic":false,"x":1})", "false", true},
        PayloadCase{"EmptyArray", "[]", "false", true}, PayloadCase{"ArrayTrue", "[true]", "true", true},
        PayloadCase{"StringFlag", R"({"automatic":"yes"})",
                    R"(invalid request payload: invalid type: string "yes", expected a boolean)", false},
        PayloadCase{"NullFlag", R"({"automatic":null})",
                    "invalid request payload: invalid type: null, expected a boolean", false},
        PayloadCase{"ArrayTooLong", "[true,1]",
                    "invalid request payload: invalid length 2, expected fewer elements in array", false},
        PayloadCase{"Number", "1", "invalid request payload: invalid type: integer `1`, expected struct VpnStartPayload",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// The decoder looks at shape only. " x " and "u" are accepted unchanged although neither is a
// link, so the check of the URL itself has to happen after decoding.
class OpenExternal : public testing::TestWithParam<PayloadCase> {};
TEST_P(OpenExternal, Decodes) {
  const auto& c = GetParam();
  auto r = decode_open_external_payload(json::parse(c.payload));
  ASSERT_EQ(r.has_value(), c.ok);
  if (c.ok) EXPECT_EQ(r->url, c.expect);
  else EXPECT_EQ(message_of(r.error()), c.expect);
}
// Unlike the optional flag of VpnStart, `url` is required, so `{}` and `[]` are both refused, each
// with its own message. The length message uses the singular "1 element" here, against "2
// elements" for two-field types.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenExternal,
    testing::Values(
        PayloadCase{"Url", R"({"url":"https://a.example/"})", "https://a.example/", true},
        PayloadCase{"UrlUntrimmed", R"({"url":" x "})", " x ", true},
        PayloadCase{"Positional", R"(["u"])", "u", true},
        PayloadCase{"IntegerUrl", R"({"url":7})", "invalid request payload: invalid type: integer `7`, expected a string",
                    false},
        PayloadCase{"Missing", "{}", "invalid request payload: missing field `url`", false},
        PayloadCase{"EmptyArray", "[]",
                    "invalid request payload: invalid length 0, expected struct AppOpenExternalPayload with 1 element",
                    false},
        PayloadCase{"Null", "null",
                    "invalid request payload: invalid type: null, expected struct AppOpenExternalPayload", false}),
    [](const auto& info) { return std::string(info.param.name); });

class DiscordPresence : public testing::TestWithParam<PayloadCase> {};
TEST_P(DiscordPresence, Decodes) {
  const auto& c = GetParam();
  auto r = decode_discord_presence_payload(json::parse(c.payload));
  ASSERT_EQ(r.has_value(), c.ok);
  // Joining the two strings with a bar lets one expected text check both fields and their order:
  // `["1","{}"]` must give `1|{}`, not `{}|1`.
  if (c.ok) EXPECT_EQ(r->applicationId + "|" + r->activityJson, c.expect);
  else EXPECT_EQ(message_of(r.error()), c.expect);
}
// A wrong type is reported as soon as its key is met, missing fields only after the whole object
// has been read. So `{"activityJson":5}` complains about the integer and not about the absent
// applicationId, while `{}` names applicationId, the first field. activityJson must be a string
// holding JSON; an object in its place is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscordPresence,
    testing::Values(
        PayloadCase{"Both", R"({"applicationId":"1","activityJson":"{}"})", "1|{}", true},
        PayloadCase{"Positional", R"(["1","{}"])", "1|{}", true},
        PayloadCase{"NoneMissingApplicationIdFirst", "{}", "invalid request payload: missing field `applicationId`",
                    false},
        PayloadCase{"ActivityMissing", R"({"applicationId":"1"})",
                    "invalid request payload: missing field `activityJson`", false},
        PayloadCase{"ShortArray", R"(["1"])",
                    "invalid request payload: invalid length 1, expected struct DiscordSyncPresencePayload with 2 "
                    "elements",
                    false},
        PayloadCase{"ObjectActivity", R"({"applicationId":"1","activityJson":{}})",
                    "invalid request payload: invalid type: map, expected a string", false},
        // Both wrong: the first as the page writes them speaks, not the first in sorted order.
        PayloadCase{"BothWrongApplicationIdFirst", R"({"applicationId":7,"activityJson":{}})",
                    "invalid request payload: invalid type: integer `7`, expected a string", false},
        PayloadCase{"WrongActivityBeforeMissingApplicationId", R"({"activityJson":5})",
                    "invalid request payload: invalid type: integer `5`, expected a string", false}),
    [](const auto& info) { return std::string(info.param.name); });

class LoginIdentity : public testing::TestWithParam<PayloadCase> {};
TEST_P(LoginIdentity, Decodes) {
  const auto& c = GetParam();
  auto r = decode_login_identity_payload(json::parse(c.payload));
  ASSERT_EQ(r.has_value(), c.ok);
  // dump adds quotes to a real address, so an e-mail whose text is `null` would not be mistaken
  // for an absent one.
  if (c.ok) EXPECT_EQ(r->email ? json(*r->email).dump() : "null", c.expect);
  else EXPECT_EQ(message_of(r.error()), c.expect);
}
// Absent, null and an empty array all decode to no e-mail, unlike the `automatic` flag above,
// where null is an error. The payload itself may still not be null, and the address is kept
// untrimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginIdentity,
    testing::Values(PayloadCase{"Absent", "{}", "null", true}, PayloadCase{"Null", R"({"email":null})", "null", true},
                    PayloadCase{"Text", R"({"email":" a@b.c "})", R"(" a@b.c ")", true},
                    PayloadCase{"EmptyArray", "[]", "null", true},
                    PayloadCase{"Integer", R"({"email":5})",
                                "invalid request payload: invalid type: integer `5`, expected a string", false},
                    PayloadCase{"NullPayload", "null",
                                "invalid request payload: invalid type: null, expected struct "
                                "AuthSetLoginIdentityPayload",
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

// A looser gate than the typed decoders: it checks only that the payload is an object, and an
// empty one passes.
TEST(RequirePayloadObject, OnlyAnObjectPasses) {
  EXPECT_TRUE(require_payload_object(json::object()).has_value());
  const json payload = {{"email", "x"}};
  auto obj = require_payload_object(payload);
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->get().at("email"), "x");
  // Every other JSON kind is tried, among them `[{}]`, which shows that an object inside an array
  // is not unwrapped. All of them get the same message, whatever the type was.
  for (const char* text : {"[]", "null", "\"x\"", "0", "false", "[{}]"}) {
    auto r = require_payload_object(json::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), make_app_error("VALIDATION_ERROR", "payload is required")) << text;
  }
}

}  // namespace
