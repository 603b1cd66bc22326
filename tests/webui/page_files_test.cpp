/*
 * Checks the table returned by page_files() and the functions that read it. An entry carries a
 * key, a Brotli stream, a content type, and the size and SHA-256 of the decoded bytes, so a test
 * can decode it with decompress_page_file and compare. lookup_page_file goes from an exact key
 * straight to bytes, while resolve_page_file returns an entry and falls back to other keys.
 * Fallbacks and broken entries are tried on a small FixtureTable, and the decoder alone on
 * hand-made or freshly encoded streams. The dictionary test also reads files below
 * TALOMA_SOURCE_DIR, so the source tree must be present at run time.
 */
#include "webui/page_files.hpp"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "webui_fixture.hpp"

namespace taloma::webui {
namespace {

using testing::as_text;
using testing::brotli_compress;
using testing::FixtureTable;

TEST(BuiltPageFiles, EveryEntryDecodesToTheBuiltBytes) {
  const PageFileTable table = page_files();
  ASSERT_FALSE(table.empty());
  // Holds views rather than copies, so the paths they refer to must stay alive for the whole loop.
  std::set<std::string_view> keys;
  for (const PageFile& file : table) {
    SCOPED_TRACE(std::string(file.path));
    EXPECT_TRUE(keys.insert(file.path).second) << "duplicate key";
    auto bytes = decompress_page_file(file);
    // A failed decode must end the test here, because the next two checks dereference the bytes.
    ASSERT_TRUE(bytes.has_value()) << core::debug_string(bytes.error());
    EXPECT_EQ(bytes->size(), file.size);
    EXPECT_EQ(core::sha256_hex(*bytes), file.sha256_hex);
  }
  // std::is_sorted accepts equal neighbours, so this check alone would let a duplicate key
  // through; the set above catches that case.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const PageFile& a, const PageFile& b) { return a.path < b.path; }));
}

TEST(BuiltPageFiles, KeysAreIndexOrHashedAssetNames) {
  // The name may not contain a further slash and must end in a hyphen, eight hash characters and a
  // lower-case extension: "/assets/index-abcdEF12.js" matches, "/assets/img/a-abcdEF12.js" does
  // not.
  const std::regex asset(R"(/assets/[^/]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+)");
  bool has_index = false;
  int main_scripts = 0;
  int style_sheets = 0;
  for (const PageFile& file : page_files()) {
    const std::string key(file.path);
    if (key == "/index.html") {
      has_index = true;
      // The index page has no hash in its key, so it must skip the pattern check below.
      continue;
    }
    EXPECT_TRUE(std::regex_match(key, asset)) << key;
    if (key.starts_with("/assets/index-") && key.ends_with(".js")) ++main_scripts;
    if (key.ends_with(".css")) ++style_sheets;
  }
  EXPECT_TRUE(has_index);
  EXPECT_EQ(main_scripts, 1);
  EXPECT_EQ(style_sheets, 1);
}

// One module per flag picture, and the icon font's one file kept in a stored (uncompressed)
// meta-block a few bytes longer than the font.
TEST(BuiltPageFiles, HoldTheFlagModulesAndTheIconFont) {
  // Exactly two lower-case letters may stand before the hyphen, which keeps out longer names such
  // as "/assets/index-abcdEF12.js".
  const std::regex flag_module(R"(/assets/[a-z]{2}-[A-Za-z0-9_-]{8}\.js)");
  std::set<std::string> flag_codes;
  int fonts = 0;
  for (const PageFile& file : page_files()) {
    const std::string key(file.path);
    // "/assets/" is eight characters long, so substr(8, 2) takes "es" out of
    // "/assets/es-abcdEF12.js". The set makes the count below one of distinct codes, even if two
    // modules shared a code.
    if (std::regex_match(key, flag_module)) flag_codes.insert(key.substr(8, 2));
    if (key.ends_with(".woff2")) {
      ++fonts;
      // A stream that really compressed the font would fall below this bound. With a font of 1000
      // bytes, only stored lengths of 1003 and 1004 pass.
      EXPECT_GE(file.stored.size(), file.size + 3) << key;
      EXPECT_LE(file.stored.size(), file.size + 4) << key;
    }
  }
  EXPECT_EQ(flag_codes.size(), 257u);
  for (const char* code : {"es", "fr", "gb", "un", "xx"}) EXPECT_TRUE(flag_codes.contains(code)) << code;
  // The two-letter ISO code of the United Kingdom is "gb", which the list above requires, so a
  // "uk" module would be a second name for the same flag.
  EXPECT_FALSE(flag_codes.contains("uk"));
  EXPECT_EQ(fonts, 1);
}

TEST(BuiltPageFiles, ContentTypesFollowTheExtension) {
  // Extensions that are not listed here are skipped by the loop, so a new file type does not fail
  // this test until it is added.
  const std::map<std::string, std::string> expected = {
      {".html", "text/html"}, {".js", "text/javascript"},  {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".webp", "image/webp"}, {".woff2", "font/woff2"},
  };
  for (const PageFile& file : page_files()) {
    const std::string key(file.path);
    // Keeps the dot, as the map's keys do: "/assets/index-abcdEF12.js" gives ".js". A key without
    // a dot would make substr throw, because rfind then returns npos.
    const std::string ext = key.substr(key.rfind('.'));
    const auto it = expected.find(ext);
    if (it != expected.end()) {
      EXPECT_EQ(file.content_type, it->second) << key;
    }
  }
}

TEST(BuiltPageFiles, ScriptHashesAreExactlyThoseOfTheScriptFiles) {
  // A multiset ignores order but counts repeats, so two script files with equal bytes must be
  // listed as two equal hashes.
  std::multiset<std::string> from_files;
  for (const PageFile& file : page_files()) {
    if (!testing::is_script_path(file.path)) continue;
    auto bytes = decompress_page_file(file);
    ASSERT_TRUE(bytes.has_value());
    from_files.insert(testing::csp_hash_of(*bytes));
  }
  const auto hashes = page_script_hashes();
  const std::multiset<std::string> listed(hashes.begin(), hashes.end());
  EXPECT_EQ(listed, from_files);
  // A SHA-256 digest has 32 bytes, which Base64 writes as 44 characters. With the 8 characters of
  // the prefix and the closing quote, each source is 53 characters long.
  for (const std::string& hash : listed) EXPECT_EQ(hash.size(), std::string_view("'sha256-").size() + 44 + 1) << hash;
}

TEST(BuiltPageFiles, IndexHtmlHasTheShapeTheShellServes) {
  auto bytes = lookup_page_file("/index.html");
  ASSERT_TRUE(bytes.has_value());
  const std::string html = as_text(*bytes);
  EXPECT_TRUE(html.starts_with("<!doctype html>") || html.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Taloma</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);

  const std::string placeholder = "<style nonce=\"__WEVRA_STYLE_NONCE__\">";
  // The second search starts one character after the first hit, so finding nothing proves that the
  // placeholder occurs once. If it were absent, first would be npos and first + 1 would wrap to 0;
  // the check of the full style tag reports that case.
  const auto first = html.find("__WEVRA_STYLE_NONCE__");
  EXPECT_NE(html.find(placeholder), std::string::npos);
  EXPECT_EQ(html.find("__WEVRA_STYLE_NONCE__", first + 1), std::string::npos);

  // The matches hold iterators into html, so html must stay alive and unchanged until the captured
  // names have been used. Capture 1 is the bare file name, from which the table key is rebuilt at
  // the end.
  std::smatch script, sheet;
  ASSERT_TRUE(std::regex_search(
      html, script,
      std::regex(R"re(<script type="module" crossorigin src="\./assets/(index-[^"]+\.js)"></script>)re")));
  ASSERT_TRUE(std::regex_search(
      html, sheet, std::regex(R"re(<link rel="stylesheet" crossorigin href="\./assets/(index-[^"]+\.css)">)re")));
  // The script tag must stand before the style sheet link in the page text.
  EXPECT_LT(script.position(0), sheet.position(0));
  // Relative addresses resolve against /index.html to keys of the table.
  EXPECT_TRUE(lookup_page_file("/assets/" + script[1].str()).has_value());
  EXPECT_TRUE(lookup_page_file("/assets/" + sheet[1].str()).has_value());
}

// The path is relative to the source tree. A file that cannot be opened is recorded as a failure,
// but the function still returns, with empty text, because a fatal assertion cannot be used in a
// function that returns a value.
std::string read_source(const std::string& path) {
  std::ifstream in(std::string(TALOMA_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parser throws on empty or malformed text, so a missing dictionary ends the calling test
// instead of comparing nothing.
nlohmann::ordered_json read_dictionary(const std::string& locale) {
  return nlohmann::ordered_json::parse(read_source("page/src/i18n/messages/" + locale + ".json"));
}

// The Chinese and Russian dictionaries are loaded on demand, so they must be modules of their own
// and the main script must carry none of their texts.
TEST(BuiltPageFiles, DictionariesAreModulesOfTheirOwn) {
  // Several scripts may share a base name, so each base keeps a list; the locale check below then
  // demands a list of exactly one.
  std::map<std::string, std::vector<std::string>> scripts_by_base;
  std::string main_script;
  for (const PageFile& file : page_files()) {
    const std::string key(file.path);
    if (!testing::is_script_path(key)) continue;
    // The cut of 12 characters below is one hyphen, eight hash characters and ".js":
    // "zh-CN-abcdEF12.js" has 17 characters and leaves "zh-CN". Splitting at the last hyphen would
    // go wrong whenever the hash itself contains one.
    const std::string name = key.substr(std::string_view("/assets/").size());
    // "<base>-<8-character hash>.js"; the hash's alphabet has "-" too.
    const std::string base = name.size() > 12 ? name.substr(0, name.size() - 12) : name;
    auto bytes = decompress_page_file(file);
    ASSERT_TRUE(bytes.has_value()) << key;
    scripts_by_base[base].push_back(as_text(*bytes));
    if (base == "index") main_script = as_text(*bytes);
  }
  ASSERT_FALSE(main_script.empty());

  const nlohmann::ordered_json english = read_dictionary("en-US");
  // The country-name search of the nodes view is in the main script and holds country names in
  // every language, some of which are dictionary texts too ("俄罗斯", or "开" of "开曼群岛").
  const std::string country_names = read_source("page/src/flags/countryNameCodes.ts");
  for (const std::string locale : {"zh-CN", "ru-RU"}) {
    SCOPED_TRACE(locale);
    // operator[] creates an empty list for a missing locale, so a dictionary without its own
    // module fails this check with size 0.
    ASSERT_EQ(scripts_by_base[locale].size(), 1u);
    const std::string& module = scripts_by_base[locale].front();
    const nlohmann::ordered_json dictionary = read_dictionary(locale);
    // Equal sizes, together with english.at(key) below, which throws on an unknown key, mean that
    // both dictionaries have the same set of keys.
    ASSERT_EQ(dictionary.size(), english.size());
    int compared = 0;
    for (const auto& [key, value] : dictionary.items()) {
      // The dictionaries must be flat, since get throws if a value is not a string.
      const std::string text = value.get<std::string>();
      // Names and units read the same in every language.
      if (text == english.at(key).get<std::string>()) continue;
      ++compared;
      EXPECT_NE(module.find(text), std::string::npos) << key;
      if (country_names.find(text) == std::string::npos) {
        EXPECT_EQ(main_script.find(text), std::string::npos) << key;
      }
    }
    // Keeps the loop from passing without testing much, for example if a dictionary were mostly a
    // copy of the English one.
    EXPECT_GT(compared, 400);
  }
}

// This function has no fallback: "/" finds nothing here, although resolve_page_file answers it
// with the index page. Letter case and the leading slash count too.
TEST(LookupPageFile, MatchesExactKeysOnly) {
  EXPECT_FALSE(lookup_page_file("/").has_value());
  EXPECT_FALSE(lookup_page_file("/missing.js").has_value());
  EXPECT_FALSE(lookup_page_file("index.html").has_value());
  EXPECT_FALSE(lookup_page_file("/INDEX.HTML").has_value());
}

// Pairs a requested path with the key of the entry that must answer it.
struct FallbackCase {
  const char* path;
  const char* served;
};
// Names the case by its data, so test listings (and CTest's names) do not show addresses.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << '"' << c.path << "\" -> " << c.served; }

// The small table gives each fallback a target: a page reached without its extension, a folder
// with its own index, a hashed asset and the root page.
class ResolvePageFile : public ::testing::TestWithParam<FallbackCase> {
 protected:
  static FixtureTable make() {
    FixtureTable t;
    t.add("/index.html", "<html>root</html>", "text/html");
    t.add("/about.html", "<html>about</html>", "text/html");
    t.add("/docs/index.html", "<html>docs</html>", "text/html");
    t.add("/assets/app-abcdEF12.js", "export {};", "text/javascript");
    return t;
  }
};

TEST_P(ResolvePageFile, FollowsTheFallbacks) {
  // Kept in a local variable so that the entries outlive the pointer returned by the next call.
  const FixtureTable fixture = make();
  const PageFile* file = resolve_page_file(fixture.table(), GetParam().path);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path, GetParam().served);
}

// "/about" gains ".html", and "/docs" reaches the folder's index with or without the final slash.
// What matches nothing ends at the root index: a missing ".js" is not completed, and "/ASSETS"
// differs from "/assets".
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvePageFile,
    ::testing::Values(FallbackCase{"/assets/app-abcdEF12.js", "/assets/app-abcdEF12.js"},
                      FallbackCase{"/about", "/about.html"},
                      FallbackCase{"/docs", "/docs/index.html"},
                      FallbackCase{"/docs/", "/docs/index.html"},
                      FallbackCase{"/", "/index.html"},
                      FallbackCase{"", "/index.html"},
                      FallbackCase{"/index", "/index.html"},
                      FallbackCase{"/nowhere/deep/page", "/index.html"},
                      FallbackCase{"/assets/app-abcdEF12", "/index.html"},
                      FallbackCase{"/ASSETS/app-abcdEF12.js", "/index.html"}));

// The last fallback needs "/index.html" in the table. Without it, or with an empty table, the
// result is a null pointer that callers must check.
TEST(ResolvePageFileWithoutIndex, GivesNothing) {
  FixtureTable fixture;
  fixture.add("/assets/a-12345678.css", "a{}", "text/css");
  EXPECT_EQ(resolve_page_file(fixture.table(), "/missing"), nullptr);
  EXPECT_EQ(resolve_page_file(PageFileTable{}, "/"), nullptr);
}

// Even a missing script under "/assets/" is answered with the HTML page, not with an empty result.
TEST(BuiltPageFilesFallback, UnknownPathsGetIndexHtml) {
  for (const char* path : {"/", "/settings", "/assets/nothing-00000000.js"}) {
    const PageFile* file = resolve_page_file(page_files(), path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->path, "/index.html") << path;
  }
}

TEST(BrotliDecompress, RoundTripsWhatTheEncoderMade) {
  // Random bytes hardly compress, while the repeated line, 1,150,000 bytes in all, shrinks to very
  // little; together with the empty and one-byte inputs they cover both extremes of ratio and
  // length.
  std::string random(100000, '\0');
  ASSERT_TRUE(core::fill_random(std::span(reinterpret_cast<std::uint8_t*>(random.data()),
                                          random.size())));
  std::string repetitive;
  for (int i = 0; i < 50000; ++i) repetitive += "export default \"flag\";\n";
  for (const std::string& input : {std::string(), std::string("x"), random, repetitive}) {
    // These are the lowest and the highest quality of the Brotli encoder.
    for (int quality : {0, 11}) {
      const core::Bytes stream = brotli_compress(input, quality);
      auto out = brotli_decompress(stream, input.size());
      ASSERT_TRUE(out.has_value()) << input.size();
      EXPECT_EQ(as_text(*out), input);
    }
  }
}

// Three bytes stand before the text and one after it, so five bytes of content take nine. The font
// check above allows for the same kind of overhead.
TEST(BrotliDecompress, ReadsAStoredStream) {
  // "hello" in one uncompressed meta-block, window 22: the form kept for already compressed
  // files, four bytes longer than the file.
  const core::Bytes stream = {0x0b, 0x02, 0x80, 'h', 'e', 'l', 'l', 'o', 0x03};
  auto out = brotli_decompress(stream, 5);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(as_text(*out), "hello");
}

TEST(BrotliDecompress, RefusesBrokenStreamsAndWrongSizes) {
  const std::string text = "the page must come from the same build as its table";
  const core::Bytes good = brotli_compress(text);
  core::Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  core::Bytes garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};
  // A complete stream followed by one extra byte must be refused, not accepted with the rest
  // ignored.
  core::Bytes trailing = good;
  trailing.push_back(0x00);

  int index = 0;
  // The good stream appears twice with a wrong expected size: the text has 51 bytes, and both 50
  // and 52 must fail. The size is therefore an exact requirement, not an upper limit.
  for (const auto& [stream, size] : std::vector<std::pair<core::Bytes, std::size_t>>{
           {truncated, text.size()},
           {garbage, text.size()},
           {core::Bytes{}, text.size()},
           {good, text.size() - 1},
           {good, text.size() + 1},
           {trailing, text.size()}}) {
    // Numbers the cases from 0 in the order of the list, so a failure under 5 means the stream
    // with the trailing byte.
    SCOPED_TRACE(index++);
    auto out = brotli_decompress(stream, size);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, "PAGE_FILE_DECODE_FAILED");
  }
}

// brotli_decompress is given no path, so decompress_page_file has to add the key to the error
// details itself.
TEST(DecompressPageFile, NamesTheFileThatFailed) {
  FixtureTable fixture;
  fixture.add("/assets/x-00000000.js", "export const x = 1;", "text/javascript");
  fixture.corrupt("/assets/x-00000000.js", core::Bytes{1, 2, 3});
  auto out = decompress_page_file(fixture.table().front());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().details->at("file"), "/assets/x-00000000.js");
}

}  // namespace
}  // namespace taloma::webui
