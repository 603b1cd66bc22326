/*
 * Checks the path of an activity from JSON text to the bytes on the socket. The table cases run
 * text through read_activity and compare either the compact JSON written back or the exact error
 * text. The SetActivityCommand tests wrap an activity with a given pid and nonce, so the whole
 * command can be compared as one string. The DiscordSetActivity tests send over a local socket
 * pair and decode the frames at the other end.
 */
#include "discord_presence/activity.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <regex>

namespace taloma::discord_presence {
namespace {

struct ReadCase {
  const char* name;
  std::string text;
  std::string activity;  // compact "activity" object as sent; empty when the read fails
  std::string error;     // the whole reader text when it fails
};
// GoogleTest finds this overload by the argument's type and prints the case name instead of a dump
// of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ActivityText : public testing::TestWithParam<ReadCase> {};

TEST_P(ActivityText, ReadsIntoTheCommandOrNamesTheFault) {
  const auto& c = GetParam();
  auto read = read_activity(c.text);
  // An empty string can stand for failure because even an activity with no fields is written as
  // "{}".
  if (c.activity.empty()) {
    // The message is built only when the assertion has failed, which is when read holds a value to
    // dereference.
    ASSERT_FALSE(read) << activity_to_json(*read).dump();
    EXPECT_EQ(read.error(), c.error);
    return;
  }
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(activity_to_json(*read).dump(), c.activity);
}

// Columns count from 1 and usually point at the last character consumed: in
// {"timestamps":{"start":1.5}} the number fills columns 24 to 26, so the error names 26. A
// duplicate key is reported at the colon after its second use, column 37 for details. Structs may
// also come as arrays in field order, where null leaves an optional field out. Output keys are
// sorted, so expected texts often differ in order from the input.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActivityText,
    testing::Values(
        ReadCase{"EmptyObject", "{}", "{}", ""},
        ReadCase{"WhiteSpaceAround", " \n\t{}\r\n ", "{}", ""},
        ReadCase{"IntegerStartPassesThrough", R"({"timestamps":{"start":1767225600123}})",
                 R"({"timestamps":{"start":1767225600123}})", ""},
        ReadCase{"NegativeAndLargestEnd", R"({"timestamps":{"start":-5,"end":9223372036854775807}})",
                 R"({"timestamps":{"end":9223372036854775807,"start":-5}})", ""},
        ReadCase{"FractionalStartFails", R"({"timestamps":{"start":1.5}})", "",
                 "invalid type: floating point `1.5`, expected i64 at line 1 column 26"},
        ReadCase{"ExponentStartFails", R"({"timestamps":{"start":1e3}})", "",
                 "invalid type: floating point `1000`, expected i64 at line 1 column 26"},
        ReadCase{"StartAboveI64Fails", R"({"timestamps":{"start":9223372036854775808}})", "",
                 "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 42"},
        ReadCase{"NullStateIsLeftOut", R"({"state":null,"details":"d"})", R"({"details":"d"})", ""},
        ReadCase{"EmptyStateIsKept", R"({"state":""})", R"({"state":""})", ""},
        ReadCase{"EscapesReadAndWrittenAgain", R"({"details":"Node \"Tokyo\"\nline\u00e9\/"})",
                 "{\"details\":\"Node \\\"Tokyo\\\"\\nline\xc3\xa9/\"}", ""},
        ReadCase{"UnknownKeysAtAnyLevelIgnored",
                 R"({"instance":true,"assets":{"instance":[1,{"x":null}],"large_image":"logo"},"x":{"state":1}})",
                 R"({"assets":{"large_image":"logo"}})", ""},
        ReadCase{"TypeByName", R"({"type":"Watching"})", R"({"type":3})", ""},
        ReadCase{"TypeAsUnitObject", R"({"type":{"Competing":null}})", R"({"type":5})", ""},
        ReadCase{"TypeNumberFails", R"({"type":3})", "",
                 "invalid type: integer `3`, expected enum ActivityType at line 1 column 9"},
        ReadCase{"TypeIsCaseSensitive", R"({"type":"watching"})", "",
                 "unknown variant `watching`, expected one of `Playing`, `Listening`, `Watching`, `Competing` at line "
                 "1 column 18"},
        ReadCase{"DuplicateDetailsFails", R"({"details":"a","state":"s","details":"b"})", "",
                 "duplicate field `details` at line 1 column 37"},
        ReadCase{"DuplicateInsideAPartFails", R"({"party":{"id":"a","id":"b"}})", "",
                 "duplicate field `id` at line 1 column 24"},
        ReadCase{"EmptyButtons", R"({"buttons":[]})", R"({"buttons":[]})", ""},
        ReadCase{"ThreeButtonsAllSent",
                 R"({"buttons":[{"label":"a","url":"https://a/"},["b","https://b/"],{"url":"https://c/","label":"c"}]})",
                 R"({"buttons":[{"label":"a","url":"https://a/"},{"label":"b","url":"https://b/"},{"label":"c","url":"https://c/"}]})",
                 ""},
        ReadCase{"ButtonWithoutUrlFails", R"({"buttons":[{"label":"a"}]})", "",
                 "missing field `url` at line 1 column 25"},
        ReadCase{"PartyWithOnlySize", R"({"party":{"size":[1,4]}})", R"({"party":{"size":[1,4]}})", ""},
        ReadCase{"SizeOutOfI32Fails", R"({"party":{"size":[1,2147483648]}})", "",
                 "invalid value: integer `2147483648`, expected i32 at line 1 column 30"},
        ReadCase{"SizeOfThreeFails", R"({"party":{"size":[1,2,3]}})", "",
                 "trailing characters at line 1 column 22"},
        ReadCase{"EmptyPartsAreObjects", R"({"secrets":{},"assets":[null,null,null,null],"timestamps":[null,null]})",
                 R"({"assets":{},"secrets":{},"timestamps":{}})", ""},
        ReadCase{"ArrayFormInDeclarationOrder",
                 R"(["s","d",[1,2],["p",[1,4]],["li","lt","si","st"],["j","sp","m"],[["b","u"]],"Playing"])",
                 R"({"assets":{"large_image":"li","large_text":"lt","small_image":"si","small_text":"st"},)"
                 R"("buttons":[{"label":"b","url":"u"}],"details":"d","party":{"id":"p","size":[1,4]},)"
                 R"("secrets":{"join":"j","match":"m","spectate":"sp"},"state":"s",)"
                 R"("timestamps":{"end":2,"start":1},"type":0})",
                 ""},
        ReadCase{"ShortArrayFails", R"({"timestamps":[1]})", "",
                 "invalid length 1, expected struct Timestamps with 2 elements at line 1 column 17"},
        ReadCase{"NumberForTextFails", "{\n  \"details\": 5\n}", "",
                 "invalid type: integer `5`, expected a string at line 2 column 14"},
        ReadCase{"ObjectForListFails", R"({"buttons":{}})", "", "invalid type: map, expected a sequence at line 1 column 13"},
        ReadCase{"NullActivityFails", "null", "", "invalid type: null, expected struct Activity at line 1 column 4"},
        ReadCase{"TrailingTextFails", "{} x", "", "trailing characters at line 1 column 4"},
        ReadCase{"NotJsonFails", "not json", "", "expected ident at line 1 column 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetActivityCommand, CompleteActivityIsWrittenWithSortedKeys) {
  // The keys are given out of order at the top level and inside the parts, so a writer that kept
  // input order would fail the comparison.
  auto activity = read_activity(R"({"type":"Listening","timestamps":{"end":9,"start":1},"state":"Connected",
      "secrets":{"spectate":"s","match":"m","join":"j"},"party":{"size":[2,8],"id":"p"},"details":"Tokyo 01",
      "buttons":[{"url":"https://taloma.invalid/","label":"Get"}],
      "assets":{"small_text":"st","small_image":"si","large_text":"lt","large_image":"li"}})");
  ASSERT_TRUE(activity) << activity.error();
  // A fixed pid and nonce stand in for the values that change from run to run.
  auto command = set_activity_command(*activity, 4242, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->dump(),
            R"({"args":{"activity":{"assets":{"large_image":"li","large_text":"lt","small_image":"si",)"
            R"("small_text":"st"},"buttons":[{"label":"Get","url":"https://taloma.invalid/"}],"details":"Tokyo 01",)"
            R"("party":{"id":"p","size":[2,8]},"secrets":{"join":"j","match":"m","spectate":"s"},)"
            R"("state":"Connected","timestamps":{"end":9,"start":1},"type":2},"pid":4242},)"
            R"("cmd":"SET_ACTIVITY","nonce":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
}

TEST(SetActivityCommand, WithoutANonceThereIsNoCommand) {
  // The nonce is optional in the signature, and its absence must give no command even for an
  // otherwise valid empty activity.
  EXPECT_FALSE(set_activity_command(Activity{}, 1, std::nullopt));
}

// The opcode 1 frames written to `fd` so far.
std::vector<nlohmann::json> read_frames(int fd, int count) {
  std::vector<nlohmann::json> out;
  // The count bounds the loop because the sender keeps its end open: on a blocking socket, one
  // more recv would wait forever instead of seeing the end of the stream.
  for (int i = 0; i < count; ++i) {
    std::array<unsigned char, 8> header{};
    // A stream socket may hand over a frame in pieces; MSG_WAITALL waits for all 8 header bytes. A
    // short read ends the loop, and the caller notices through the number of frames.
    if (::recv(fd, header.data(), 8, MSG_WAITALL) != 8) break;
    EXPECT_EQ(header[0], 1);
    // The length is little-endian: bytes 2C 01 00 00 give 44 + 256 = 300. The top byte is widened
    // to unsigned first, because shifting a value of 0x80 or more by 24 as an int would run into
    // the sign bit.
    const std::uint32_t len = header[4] | (header[5] << 8) | (header[6] << 16) | (std::uint32_t(header[7]) << 24);
    std::string body(len, '\0');
    if (::recv(fd, body.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) break;
    out.push_back(nlohmann::json::parse(body));
  }
  return out;
}

TEST(DiscordSetActivity, EachCommandCarriesAFreshNonceAndOurPid) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Both sends finish before anything is read, which works because two small frames fit in the
  // socket buffer.
  ASSERT_TRUE(discord_set_activity(fds[0], "{}"));
  ASSERT_TRUE(discord_set_activity(fds[0], "{}"));
  const auto frames = read_frames(fds[1], 2);
  ASSERT_EQ(frames.size(), 2u);
  // The shape of a random UUID: the third group starts with the version digit 4, and the fourth
  // with 8, 9, a or b, the variant bits.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& f : frames) {
    // The nested pairs build a JSON object, so this compares all of args and an extra key would
    // fail it too.
    EXPECT_EQ(f["args"], (nlohmann::json{{"activity", nlohmann::json::object()}, {"pid", ::getpid()}}));
    EXPECT_EQ(f["cmd"], "SET_ACTIVITY");
    EXPECT_TRUE(std::regex_match(f["nonce"].get<std::string>(), uuid)) << f["nonce"];
  }
  // The pattern alone would also accept a constant nonce; this comparison rules that out.
  EXPECT_NE(frames[0]["nonce"], frames[1]["nonce"]);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(DiscordSetActivity, AnUnreadableTextSendsNothing) {
  int fds[2];
  // The sockets are non-blocking so that the recv below returns -1 at once on an empty stream
  // instead of hanging the test.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  auto r = discord_set_activity(fds[0], R"({"type":3})");
  ASSERT_FALSE(r);
  // The reader's error text must reach the caller unchanged, with its position.
  EXPECT_EQ(r.error().text, "invalid type: integer `3`, expected enum ActivityType at line 1 column 9");
  char byte;
  EXPECT_EQ(::recv(fds[1], &byte, 1, 0), -1);  // nothing was written
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace taloma::discord_presence
