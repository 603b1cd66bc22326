/*
 * Runs render_runtime_config_task against a temporary home folder and checks the files it leaves:
 * the running config.json and a copy in the cache folder named after the settings. The RenderTask
 * fixture supplies paths, settings and a session; a test usually writes a region template first,
 * renders, then compares contents, modes, error codes and captured log lines. Further tests cover
 * failure, where the earlier files must stay, and repetition, where nothing is rewritten. The last
 * one uses ModeWatch, an inotify thread, to check permissions while the render is still writing.
 */
#include "singbox/render_task.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/environment.hpp"
#include "core/log.hpp"
#include "crypto/temp_home.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "singbox/config.hpp"
#include "singbox/control_api_secret.hpp"
#include "singbox/engine_files.hpp"

namespace taloma::singbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using selection::UsageRegion;

// A region template with what the renderer needs; "x_template" tells which file was rendered.
std::string template_text(std::string_view marker) {
  json doc = {
      {"x_template", marker},
      {"log", {{"level", "info"}}},
      {"dns", {{"servers", json::array({{{"type", "udp"}, {"tag", "dns_resolver"}, {"server", "223.5.5.5"}}})}}},
      {"inbounds",
       json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}}}})},
      {"outbounds",
       json::array({{{"type", "direct"}, {"tag", "direct"}},
                    {{"type", "block"}, {"tag", "block"}},
                    {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", json::array()}},
                    {{"type", "selector"}, {"tag", "selectorMain"}, {"outbounds", {"auto", "direct"}}},
                    {{"type", "selector"}, {"tag", "selectorOther"}, {"outbounds", {"selectorMain", "direct"}}},
                    {{"type", "selector"}, {"tag", "selectorAD"}, {"outbounds", {"direct", "block"}}},
                    {{"type", "selector"}, {"tag", "selectorPrivacy"}, {"outbounds", {"direct", "block"}}}})},
      {"route", {{"final", "selectorOther"}}},
  };
  // The indented form spreads over many lines, and a test below cuts it after 100 characters to
  // get a template that ends too early.
  return doc.dump(2);
}

json node(const std::string& id) {
  return {{"id", id}, {"type", "socks"}, {"address", "srv.example"}, {"client_port", 1080}, {"country", "JP"}};
}

json session_with(json package) { return {{"packages", json::array({std::move(package)})}}; }

// The sid is taken as any JSON value, because the service data may hold a number or a text; the
// copy's file name is derived from it.
json session_of_sid(json sid) {
  return session_with({{"sid", std::move(sid)}, {"uuid", "cred"}, {"node", {node("n1")}}});
}

selection::UserSettings settings_for(UsageRegion region) {
  auto s = selection::default_user_settings();
  s.usageRegion = region;
  return s;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // A file that cannot be examined gives 0, which differs from the 0600 the tests expect, so a
  // missing file fails the comparison instead of passing it.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Extends TempHomeTest with an environment for the IPv6 probe and a sink that collects the log
// lines of the whole test. Rendering uses a default UserSelection throughout, so the node reported
// is the one the code picks by itself.
class RenderTask : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Copied after the base class has set up, so anything it put into the environment is in both
    // the saved copy and the changed one.
    saved_env_ = std::make_shared<core::Environment>(core::environment());
    auto env = std::make_shared<core::Environment>(core::environment());
    // Points the probe at this machine's own IPv6 loopback, so the outcome does not depend on an
    // outside network.
    env->ipv6_probe_host = "::1";
    env->ipv6_probe_port = 9;
    core::set_environment(env);
  }
  void TearDown() override {
    // The files hold the secret; log lines never do.
    EXPECT_FALSE(logs.any_text_contains(control_api_secret()));
    // Undone in the reverse order of SetUp: first this fixture's environment, then whatever the
    // base class set up.
    core::set_environment(saved_env_);
    TempHomeTest::TearDown();
  }

  fs::path engine() const { return data_dir() / "sing-box"; }
  fs::path templates() const { return engine() / "templatejsons"; }
  fs::path running() const { return engine() / "config.json"; }
  fs::path cache() const { return engine() / "cache"; }
  // The name is made of the sid, the region, then on or off for local nodes, ad blocking and
  // privacy protection, in that order. The default argument fits sid 7 with the default settings.
  fs::path copy(std::string_view name = "runtime-sid-7-mainland-china-local-on-off-off-v2.json") const {
    return cache() / name;
  }
  void write_template(UsageRegion region, std::string_view text) {
    write_text(templates() / region_template_file_name(region), text);
  }

  RenderTaskOutcome render(const selection::UserSettings& settings = selection::default_user_settings(),
                           const json& session = session_of_sid(7)) {
    return render_runtime_config_task(settings, selection::UserSelection{}, session);
  }
  core::AppError render_error(const selection::UserSettings& settings = selection::default_user_settings(),
                              const json& session = session_of_sid(7)) {
    auto out = render(settings, session);
    // An ASSERT cannot be used in a function that returns a value, so an unexpected success is
    // recorded as a failure and an empty error is returned, whose code then fails the caller's
    // comparison too.
    if (out) {
      ADD_FAILURE() << "the render succeeded";
      return {};
    }
    return out.error();
  }

  log::CaptureSink logs;
  std::shared_ptr<const core::Environment> saved_env_;
};

TEST_F(RenderTask, NoProductTouchesNothing) {
  // No template was written either, so this succeeds only if the task sees that there is no
  // product before it looks for a template or creates a folder.
  auto out = render(selection::default_user_settings(), json{{"packages", json::array()}});
  ASSERT_TRUE(out.has_value()) << core::debug_string(out.error());
  EXPECT_FALSE(out->has_value());
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(RenderTask, WritesBothFilesOwnerOnlyAndReportsTheInbounds) {
  write_template(UsageRegion::MainlandChina, template_text("mainland-china"));
  auto out = render();
  ASSERT_TRUE(out.has_value()) << core::debug_string(out.error());
  ASSERT_TRUE(out->has_value());
  // The first * takes the value out of the result, the second takes the file description out of
  // the optional.
  EXPECT_EQ(**out, (RuntimeConfigFile{running(), true, false}));

  const std::string text = read_text(running());
  EXPECT_EQ(read_text(copy()), text);
  json doc = json::parse(text);
  EXPECT_EQ(doc["x_template"], "mainland-china");
  EXPECT_EQ(doc["experimental"]["clash_api"]["secret"], control_api_secret());
  EXPECT_EQ(mode_of(running()), 0600u);
  EXPECT_EQ(mode_of(copy()), 0600u);
  EXPECT_EQ(logs.count_containing("[sing-box] Generated runtime config: path=" + running().string() +
                                  " mode=mode.smart node=n1"),
            1u);
}

// Only other.json exists here. The content comes from the template that was found, while the
// copy's name follows the region in the settings.
TEST_F(RenderTask, RussiaFallsBackToOtherYetTheCopyNamesRussia) {
  write_template(UsageRegion::Other, template_text("other"));
  auto out = render(settings_for(UsageRegion::Russia));
  ASSERT_TRUE(out.has_value()) << core::debug_string(out.error());
  EXPECT_EQ(json::parse(read_text(running()))["x_template"], "other");
  EXPECT_TRUE(fs::exists(cache() / "runtime-sid-7-russia-local-on-off-off-v2.json"));
}

TEST_F(RenderTask, TemplateErrorsWriteNothing) {
  const auto other = (templates() / "other.json").string();
  const auto iran = (templates() / "iran.json").string();
  struct Case {
    const char* name;
    UsageRegion region;
    std::optional<std::string> iran_text;  // none: no file
    const char* code;
    const char* message;
    json details;  // null: only the code and the message are checked, and the path
  };
  // The searched paths are listed in the order they are tried: the region's own file, then
  // other.json. For the region Other the two are the same file, which is listed once.
  const Case cases[] = {
      {"other missing",
       UsageRegion::Other,
       std::nullopt,
       "SINGBOX_TEMPLATE_NOT_FOUND",
       "Cannot locate sing-box template for region",
       {{"region", "other"}, {"searchedPaths", {other}}}},
      {"iran and other missing",
       UsageRegion::Iran,
       std::nullopt,
       "SINGBOX_TEMPLATE_NOT_FOUND",
       "Cannot locate sing-box template for region",
       {{"region", "iran"}, {"searchedPaths", {iran, other}}}},
      {"not UTF-8",
       UsageRegion::Iran,
       std::string("{\"log\": \"\xff\xfe\"}"),
       "SINGBOX_TEMPLATE_NOT_FOUND",
       "Cannot read sing-box template for region",
       {{"reason", "stream did not contain valid UTF-8"}, {"templatePath", iran}}},
      {"unterminated array", UsageRegion::Iran, std::string("[1, 2"), "SINGBOX_TEMPLATE_INVALID_JSON",
       "Failed to parse sing-box template JSON", nullptr},
      {"not an object", UsageRegion::Iran, std::string("[]"), "SINGBOX_TEMPLATE_INVALID",
       "Template root must be a JSON object", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the template of the case before, so that a missing file is really missing. The output
    // folders are not cleared: they must not exist after any case, so a file written by one would
    // fail the ones after it as well.
    fs::remove_all(templates(), ec);
    if (c.iran_text) write_template(UsageRegion::Iran, *c.iran_text);
    auto error = render_error(settings_for(c.region));
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    if (!c.details.is_null()) {
      EXPECT_EQ(error.details, c.details);
    }
    if (error.code == "SINGBOX_TEMPLATE_INVALID_JSON") {
      EXPECT_EQ((*error.details)["templatePath"], iran);
    }
    EXPECT_FALSE(fs::exists(running()));
    EXPECT_FALSE(fs::exists(cache()));
  }
}

TEST_F(RenderTask, AnInvalidSecureDnsIsDroppedForOneMoreRender) {
  write_template(UsageRegion::MainlandChina, template_text("mainland-china"));
  auto settings = selection::default_user_settings();
  settings.secureDns = "https://dns.example/\"q\"";
  // The log shows the setting in quotes with its inner quotes escaped; the raw string holds those
  // backslashes as they appear in the line.
  const std::string warning =
      R"([sing-box] Ignoring invalid secureDns setting "https://dns.example/\"q\"", retrying with default DNS: AppError { code: "SINGBOX_SECURE_DNS_INVALID")";

  auto out = render(settings);
  ASSERT_TRUE(out.has_value()) << core::debug_string(out.error());
  EXPECT_EQ(logs.count_containing(warning), 1u);
  // The bad value is dropped for the retry alone; the caller's settings still hold it afterwards.
  EXPECT_EQ(settings.secureDns, "https://dns.example/\"q\"");
  EXPECT_EQ(json::parse(read_text(running()))["dns"]["servers"].size(), 1u);  // the template's resolver only

  // The retry fails too: its error ends the task, and there is no third render.
  logs.clear();
  // The first render succeeded and left its files. They are removed so that the check for a
  // missing config.json below says something about the second call.
  fs::remove_all(engine() / "cache");
  fs::remove(running());
  // The byte 0xFF is not valid UTF-8, so the session itself cannot be rendered, with or without
  // the DNS setting. The first attempt still fails on the DNS setting, which is why one warning is
  // logged before the final error.
  auto bad_node = session_with({{"sid", 7}, {"uuid", "cred"}, {"node", {node("n\xff")}}});
  auto error = render_error(settings, bad_node);
  EXPECT_EQ(error.code, "SINGBOX_TEMPLATE_INVALID");
  EXPECT_EQ(logs.count_containing("Ignoring invalid secureDns setting"), 1u);
  EXPECT_FALSE(fs::exists(running()));

  // Any other error ends the task at once.
  logs.clear();
  // An invalid template root fails for a reason that has nothing to do with DNS, so no warning and
  // no retry may follow.
  write_template(UsageRegion::MainlandChina, "[]");
  EXPECT_EQ(render_error(settings).code, "SINGBOX_TEMPLATE_INVALID");
  EXPECT_EQ(logs.count_containing("Ignoring invalid secureDns setting"), 0u);
}

TEST_F(RenderTask, CopyNames) {
  write_template(UsageRegion::MainlandChina, template_text("mainland-china"));
  struct Case {
    json package;
    bool local_nodes, ad_block, privacy;
    const char* name;
  };
  // A product without a sid is named "unknown". The sid -5 gives two hyphens in a row, the
  // separator and the sign, and a sid given as text is used as it is. The flags of the second row,
  // false, true, true, become off-on-on.
  const Case cases[] = {
      {{{"uuid", "cred"}, {"node", {node("n1")}}},
       true,
       false,
       false,
       "runtime-sid-unknown-mainland-china-local-on-off-off-v2.json"},
      {{{"sid", -5}, {"uuid", "cred"}, {"node", {node("n1")}}},
       false,
       true,
       true,
       "runtime-sid--5-mainland-china-local-off-on-on-v2.json"},
      {{{"sid", "1024"}, {"uuid", "cred"}, {"node", {node("n1")}}},
       true,
       true,
       false,
       "runtime-sid-1024-mainland-china-local-on-on-off-v2.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = selection::default_user_settings();
    settings.localNodesEnabled = c.local_nodes;
    settings.adBlockPrimaryEnabled = c.ad_block;
    settings.privacyProtectionEnabled = c.privacy;
    ASSERT_TRUE(render(settings, session_with(c.package)).has_value());
    EXPECT_TRUE(fs::exists(cache() / c.name));
  }
}

TEST_F(RenderTask, AFolderInPlaceOfTheRunningConfigFailsBeforeAnyWrite) {
  write_template(UsageRegion::MainlandChina, template_text("mainland-china"));
  // Reading a folder as a file fails with EISDIR. As the cache folder is still absent afterwards,
  // the existing config.json is read before the copy is written.
  fs::create_directories(running());
  auto error = render_error();
  EXPECT_EQ(error.code, "SINGBOX_CONFIG_READ_FAILED");
  EXPECT_EQ(error.message, "Failed to read sing-box config file");
  EXPECT_EQ((*error.details)["path"], running().string());
  EXPECT_EQ((*error.details)["reason"], std::error_code(EISDIR, std::generic_category()).message());
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(RenderTask, TheSameInputsLeaveBothFilesUntouched) {
  write_template(UsageRegion::MainlandChina, template_text("mainland-china"));
  auto first = render();
  ASSERT_TRUE(first.has_value());
  // An hour back, so that any rewrite would show; a looser mode that the second run narrows again.
  const auto an_hour_ago = fs::last_write_time(running()) - std::chrono::hours(1);
  for (const auto& p : {running(), copy()}) {
    fs::last_write_time(p, an_hour_ago);
    // Changing the mode does not touch the modification time, so the time set above stays valid
    // and only a rewrite of the content could move it.
    fs::permissions(p, fs::perms(0644));
  }
  auto second = render();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  for (const auto& p : {running(), copy()}) {
    // Equal times show that unchanged text is not written again, while the mode is still brought
    // back to 0600: the permissions are corrected even when the content needs no change.
    EXPECT_EQ(fs::last_write_time(p), an_hour_ago) << p;
    EXPECT_EQ(mode_of(p), 0600u) << p;
  }
}

TEST_F(RenderTask, AFailedRenderLeavesThePreviousFilesByteForByte) {
  write_template(UsageRegion::MainlandChina, template_text("mainland-china"));
  ASSERT_TRUE(render().has_value());
  const std::string running_before = read_text(running());
  const std::string copy_before = read_text(copy());
  struct Case {
    const char* name;
    std::string text;
    const char* code;
  };
  // In the first text 0xC3 announces a two-byte character but 0x28 does not continue it, so the
  // file is rejected as unreadable before any JSON is parsed. The second is valid text cut in the
  // middle, and the third parses but is no object.
  const Case cases[] = {
      {"corrupt", "{\"log\": \"\xc3\x28\"}", "SINGBOX_TEMPLATE_NOT_FOUND"},
      {"truncated", template_text("mainland-china").substr(0, 100), "SINGBOX_TEMPLATE_INVALID_JSON"},
      {"fails to render", "[]", "SINGBOX_TEMPLATE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_template(UsageRegion::MainlandChina, c.text);
    auto settings = selection::default_user_settings();
    // A successful render would now write a second copy under the name with local-on-on-off. That
    // the cache folder still holds exactly one entry shows the failure came before that file was
    // created.
    settings.adBlockPrimaryEnabled = true;  // another copy name, another text
    EXPECT_EQ(render_error(settings).code, c.code);
    EXPECT_EQ(read_text(running()), running_before);
    EXPECT_EQ(read_text(copy()), copy_before);
    EXPECT_EQ(std::distance(fs::directory_iterator(cache()), fs::directory_iterator()), 1);
  }
}

TEST_F(RenderTask, TheIpv6ProbeConnectsToTheConfiguredTarget) {
  // Whether this machine has an IPv6 loopback decides what a connect to ::1 can do.
  int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  // The port is zero, which lets the system choose a free one, so the bind depends on the address
  // and not on a port being unused. Without a socket, bind is not tried.
  const bool has_loopback = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (probe >= 0) ::close(probe);
  EXPECT_EQ(ipv6_available(), has_loopback);

  auto env = std::make_shared<core::Environment>(core::environment());
  env->ipv6_probe_host = "127.0.0.1";  // not an IPv6 address
  core::set_environment(env);
  EXPECT_FALSE(ipv6_available());
}

// Watches folders and records each event of a file with the file's mode as soon as it is read.
class ModeWatch {
 public:
  struct Seen {
    std::string name;
    std::uint32_t mask;
    mode_t mode;
  };
  explicit ModeWatch(std::vector<fs::path> dirs) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (auto& d : dirs) {
      int wd = ::inotify_add_watch(fd_, d.c_str(), IN_CREATE | IN_ATTRIB | IN_MODIFY);
      dirs_[wd] = d;
    }
    // Started last, once the descriptor and the folder map are filled, because the thread uses
    // both. thread_ is also the last member, so everything it works with has been constructed by
    // then.
    thread_ = std::thread([this] { run(); });
  }
  ~ModeWatch() {
    // Joins the thread before the descriptor is closed, so it never polls a closed one.
    stop();
    ::close(fd_);
  }
  // A watch that could not be added returns -1 and is stored under that key, so one lookup finds a
  // failure for any of the folders.
  bool ok() const { return fd_ >= 0 && dirs_.size() > 0 && !dirs_.contains(-1); }
  std::vector<Seen> stop() {
    // May be called more than once: after the first call the thread is no longer joinable, and the
    // destructor's call just returns the list again.
    if (thread_.joinable()) {
      stopping_ = true;
      thread_.join();
    }
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // Read before poll and not after it. If a stop request arrives during the poll, the loop
      // goes round once more, so events queued before stop() are still collected. The thread ends
      // only after a poll that found nothing.
      const bool last = stopping_.load();
      if (::poll(&p, 1, 10) > 0) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        for (ssize_t off = 0; n > 0 && off < n;) {
          auto* e = reinterpret_cast<inotify_event*>(buffer + off);
          // Events about the watched folder itself carry no name and are skipped; the others are
          // joined to the folder their watch belongs to.
          if (e->len > 0) {
            const fs::path path = dirs_[e->wd] / e->name;
            struct stat st {};
            mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
            std::lock_guard lock(mutex_);
            seen_.push_back({e->name, e->mask, mode});
          }
          // Events vary in size: a fixed header, then len bytes of name with its padding. Leaving
          // out len would make the next header be read from the middle of a name.
          off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        continue;
      }
      if (last) return;
    }
  }

  int fd_;
  std::map<int, fs::path> dirs_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// The file was made owner-only (an attribute change) before any content went in.
void expect_narrowed_before_written(const std::vector<ModeWatch::Seen>& seen, const std::string& name) {
  SCOPED_TRACE(name);
  std::optional<std::size_t> first_attrib, first_modify;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].name != name) continue;
    if ((seen[i].mask & IN_ATTRIB) && !first_attrib) first_attrib = i;
    if ((seen[i].mask & IN_MODIFY) && !first_modify) first_modify = i;
  }
  // Both events must have been seen. A file that was merely created with narrow permissions
  // reports no attribute change, so this requires an explicit one before the first write.
  ASSERT_TRUE(first_attrib && first_modify);
  EXPECT_LT(*first_attrib, *first_modify);
}

// Sets the file mode mask of the whole process and restores the previous one at the end of the
// scope, even when an ASSERT leaves the test early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST_F(RenderTask, FilesAreOwnerOnlyFromTheirCreationOn) {
  write_template(UsageRegion::MainlandChina, template_text("mainland-china"));
  // Both folders must exist before they can be watched. Creating cache during the render would
  // also report an event in engine() and add a third name to the set below.
  fs::create_directories(cache());
  // With a mask of 0 the system removes no permission bits from new files, so too wide a mode
  // given at creation becomes visible instead of being hidden by the user's mask.
  ScopedUmask open_mask(0);

  // New files: no group or other bit at any moment the watch looks.
  {
    ModeWatch watch({engine(), cache()});
    ASSERT_TRUE(watch.ok());
    ASSERT_TRUE(render().has_value());
    auto seen = watch.stop();
    std::set<std::string> created;
    for (const auto& s : seen) {
      SCOPED_TRACE(s.name);
      if (s.mask & IN_CREATE) created.insert(s.name);
      EXPECT_EQ(s.mode & 077, 0u) << std::oct << s.mode;
    }
    // The exact set of names also rules out temporary files: the two results are the only files
    // created in either folder.
    EXPECT_EQ(created, (std::set<std::string>{"config.json", copy().filename().string()}));
    expect_narrowed_before_written(seen, "config.json");
    expect_narrowed_before_written(seen, copy().filename().string());
  }

  // An existing, readable file is narrowed before its content changes.
  write_text(running(), "{}");
  fs::permissions(running(), fs::perms(0644));
  fs::remove(copy());
  {
    // Started after the mode was set to 0644, so that the test's own change is not taken for the
    // one the render has to make.
    ModeWatch watch({engine()});
    ASSERT_TRUE(watch.ok());
    ASSERT_TRUE(render().has_value());
    expect_narrowed_before_written(watch.stop(), "config.json");
  }
  EXPECT_EQ(mode_of(running()), 0600u);
}

}  // namespace
}  // namespace taloma::singbox
