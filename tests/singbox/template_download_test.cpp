/*
 * Runs the template downloads against a fake HTTP server and checks the files, requests, errors
 * and log records they leave. The fixture starts with version 1 on disk and version 2 on the
 * server, so the version read back from a file tells whether that region was replaced. Tests
 * install a configuration built from `entries`, then call ensure(), the single-region install or
 * the start-up prefetch. Regions have a fixed order that decides which failure is reported, yet a
 * failed download in one region does not keep the others from being replaced.
 */
#include "singbox/template_download.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/log.hpp"
#include "singbox/download_fixture.hpp"

namespace taloma::singbox {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::sha256_of;
using testing::template_body;
using testing::write_file;
using Fake = test::FakeDownloadServer;
using nlohmann::json;
namespace fs = std::filesystem;

// The order matters: when several regions fail, the one that comes first here is the one reported.
constexpr const char* kKeys[] = {"mainland-china", "russia", "iran", "other"};

class TemplateDownload : public testing::DownloadTest {
 protected:
  // Version 1 of every template on disk, version 2 on the server.
  void SetUp() override {
    DownloadTest::SetUp();
    // Version 1 differs from what `entries` describes, so ensure() sees these files as outdated.
    for (const char* key : kKeys) write_file(template_file(key), template_body(key, 1));
    entries = serve_templates(2);
  }
  void install(std::map<std::string, runtime_config::SingboxTemplateEntry> templates) {
    // The platform key is dereferenced unchecked, so these tests need a platform that has one. The
    // engine entry is valid too, which leaves the templates as the only possible gap in the
    // configuration.
    install_config({{*singbox_platform_key(), engine_entry()}}, std::move(templates));
  }
  core::Status ensure(std::chrono::milliseconds timeout = kTemplateDownloadTimeout) {
    return ensure_singbox_templates(*state, http::get_external_client(), timeout);
  }
  int version_on_disk(const std::string& key) const {
    // A file that is not JSON or has no version makes this throw, which fails the test just as a
    // wrong number would.
    return json::parse(read_file(template_file(key))).at("version").get<int>();
  }
  // Nothing but the four templates in the folder.
  void expect_only_templates() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(template_dir_path())) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, hence the sort. The exact comparison also catches a
    // stray .download or .backup file.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"iran.json", "mainland-china.json", "other.json", "russia.json"}));
  }

  std::map<std::string, runtime_config::SingboxTemplateEntry> entries;
};

TEST_F(TemplateDownload, AllFourAreReplacedWithoutTouchingTheEngineStatus) {
  install(entries);
  ASSERT_TRUE(ensure());
  for (const char* key : kKeys) EXPECT_EQ(version_on_disk(key), 2) << key;
  expect_only_templates();
  // One request per template: nothing is fetched twice and the configured engine is not downloaded
  // along the way.
  EXPECT_EQ(server.requests().size(), 4u);
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("User-Agent"), "TalomaDesktop/1.0");
  EXPECT_TRUE(status_events().empty());
  EXPECT_EQ(current_status(), (testing::StatusEvent{false, 0, 0}));
}

TEST_F(TemplateDownload, AMissingEntryEndsTheCallBeforeAnyDownload) {
  struct Case {
    std::vector<std::string> dropped;
    const char* reported;
  };
  // The second case tells the two possible orders apart: a walk over the sorted map would meet
  // "iran" first, but the fixed region order puts "russia" before it.
  const Case cases[] = {{{"iran"}, "iran"}, {{"iran", "russia"}, "russia"}, {{"other"}, "other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    auto partial = entries;
    for (const auto& key : c.dropped) partial.erase(key);
    install(partial);
    auto got = ensure();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), core::make_app_error("SINGBOX_TEMPLATE_CONFIG_MISSING",
                                                "sing-box template is not configured for this region",
                                                json{{"region", c.reported}}));
    // "other" is last in the order, so a check made region by region would already have fetched
    // three templates. Untouched files and no requests show that the whole configuration is
    // checked up front.
    for (const char* key : kKeys) EXPECT_EQ(version_on_disk(key), 1) << key;
    expect_only_templates();
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(TemplateDownload, AFailedRegionKeepsItsFileWhileTheOthersAreReplaced) {
  // Replaces the good answer from SetUp for this one path; the configured entry stays as it was.
  server.serve("/templates/russia.json", Fake::status_answer(404));
  install(entries);
  auto got = ensure();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), core::make_app_error("SINGBOX_TEMPLATE_DOWNLOAD_HTTP_ERROR",
                                              "Failed to download sing-box template file (HTTP 404)",
                                              json{{"url", entries["russia"].url}, {"statusCode", 404}}));
  EXPECT_EQ(version_on_disk("russia"), 1);
  // "iran" and "other" come after the failed region in the order, so they also show that the
  // failure does not stop later regions.
  for (const char* key : {"mainland-china", "iran", "other"}) EXPECT_EQ(version_on_disk(key), 2) << key;
  expect_only_templates();
}

TEST_F(TemplateDownload, TheFirstFailedRegionInOrderIsReported) {
  server.serve("/templates/other.json", Fake::status_answer(503));
  // Valid JSON, but not the bytes the configured checksum was made from. "russia" precedes
  // "other", so its checksum error must win over the 503.
  server.serve("/templates/russia.json", Fake::bytes_answer("{\"tampered\": true}"));
  install(entries);
  auto got = ensure();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "SINGBOX_TEMPLATE_CHECKSUM_MISMATCH");
  EXPECT_EQ(got.error().details->at("url"), entries["russia"].url);
  EXPECT_EQ(version_on_disk("russia"), 1);
  EXPECT_EQ(version_on_disk("other"), 1);
  expect_only_templates();
}

TEST_F(TemplateDownload, TheTimeoutCodeOnlyBeforeTheHead) {
  struct Case {
    const char* name;
    Fake::Answer answer;
    const char* code;
  };
  // Both answers overrun the 800 ms limit passed below. The first holds its head back for 3 s; the
  // second sends four pieces 400 ms apart, so its body needs at least 1200 ms. Only the first may
  // give the timeout code.
  const Case cases[] = {
      {"no head in time", Fake::slow_head_answer(template_body("other", 2), 3s), "SINGBOX_TEMPLATE_DOWNLOAD_TIMEOUT"},
      {"body outlasts the limit", Fake::chunked_answer(template_body("other", 2), 4, 400ms),
       "SINGBOX_TEMPLATE_DOWNLOAD_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/templates/other.json", c.answer);
    install(entries);
    auto got = ensure(800ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, "Failed to download sing-box template file");
    EXPECT_EQ(got.error().details->at("url"), entries["other"].url);
    // Only the type is checked, as the wording of the reason is not part of what this test fixes.
    EXPECT_TRUE(got.error().details->at("reason").is_string());
    EXPECT_EQ(version_on_disk("other"), 1);
    expect_only_templates();
  }
}

TEST_F(TemplateDownload, LeftoversOfAnInterruptedRunAreCleared) {
  // The second argument names the working files an install uses beside the template; both must be
  // gone at the end, even though this run did not create them.
  write_file(template_file("other", "download"), "half");
  write_file(template_file("other", "backup"), "old");
  fs::remove(template_file("iran"));  // a region that has no file yet
  install(entries);
  ASSERT_TRUE(ensure());
  EXPECT_EQ(version_on_disk("other"), 2);
  EXPECT_EQ(version_on_disk("iran"), 2);
  expect_only_templates();
}

TEST_F(TemplateDownload, AnInstallWithoutItsFolderFailsAtTheWrite) {
  // No folder to write into.
  const fs::path missing = home.root() / "no-such-folder";
  // Calls the single-region step directly. The server has a good answer for this entry, so the
  // missing folder is what makes it fail.
  auto no_dir = install_region_template(missing, selection::UsageRegion::Iran, entries["iran"], http::get_external_client());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().code, "SINGBOX_TEMPLATE_DOWNLOAD_FAILED");
  EXPECT_EQ(no_dir.error().message, "Failed to write downloaded sing-box template file");
  // The path shows that the body goes to a .download file first, not straight onto the template.
  EXPECT_EQ(no_dir.error().details->at("path"), (missing / "iran.download").string());
}

TEST_F(TemplateDownload, ConcurrentCallsRunOneAfterTheOther) {
  for (const char* key : kKeys) {
    // Eight pieces 15 ms apart stretch the first call, so that the second can start while it is
    // still running.
    server.serve(std::string("/templates/") + key + ".json", Fake::chunked_answer(template_body(key, 2), 8, 15ms));
  }
  install(entries);
  auto first = std::async(std::launch::async, [&] { return ensure(); });
  // Once four requests are in, the first call has asked for everything it needs, and a fifth could
  // only come from the second call.
  ASSERT_TRUE(shell::testing::eventually([&] { return server.requests().size() == 4; }));
  auto second = std::async(std::launch::async, [&] { return ensure(); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  // The second found all four in place once the first was done.
  EXPECT_EQ(server.requests().size(), 4u);
  for (const char* key : kKeys) EXPECT_EQ(version_on_disk(key), 2) << key;
  expect_only_templates();
}

// ---- the start-up refresh ----

TEST_F(TemplateDownload, PrefetchDownloadsAllFourOrNone) {
  log::CaptureSink logs;
  install(entries);
  // These files now match the configured entries, so the first prefetch has nothing to fetch.
  for (const char* key : kKeys) write_file(template_file(key), template_body(key, 2));
  prefetch_singbox_templates(*state);
  EXPECT_TRUE(server.requests().empty());

  // A single outdated file is enough to fetch all four again, including the three that already
  // match.
  write_file(template_file("iran"), template_body("iran", 1));
  prefetch_singbox_templates(*state);
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  // The order in which requests reach the server is not part of the check.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/templates/iran.json", "/templates/mainland-china.json",
                                             "/templates/other.json", "/templates/russia.json"}));
  EXPECT_EQ(version_on_disk("iran"), 2);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(TemplateDownload, PrefetchLogsItsFailures) {
  log::CaptureSink logs;
  // No configuration is installed at this point, which gives the first of the two warnings; the
  // partial one below gives the second. Neither failure reaches the caller as a result to handle.
  prefetch_singbox_templates(*state);
  auto partial = entries;
  partial.erase("other");
  install(partial);
  prefetch_singbox_templates(*state);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.target, "taloma_wevra_lib::runtime_config");
    EXPECT_EQ(r.level, log::Level::Warn);
  }
  // The full text is compared, so a change in how errors are printed, such as None against
  // Some(...) for the details, breaks this test.
  EXPECT_EQ(records[0].text, "[app] Failed to refresh sing-box templates on startup: AppError { code: "
                             "\"RUNTIME_CONFIG_NOT_READY\", message: \"Remote app configuration has not been fetched "
                             "yet\", details: None }");
  EXPECT_EQ(records[1].text, "[app] Failed to refresh sing-box templates on startup: AppError { code: "
                             "\"SINGBOX_TEMPLATE_CONFIG_MISSING\", message: \"sing-box template is not configured for "
                             "this region\", details: Some(Object {\"region\": String(\"other\")}) }");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace taloma::singbox
