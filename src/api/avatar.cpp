/*
 * Finds the picture for an e-mail address and returns it to the page as a data URL together with
 * the address it comes from. get_avatar leads the way: it cleans up the loosely typed input,
 * derives the download URL and the cache file name from the same address and size, tries the disk
 * cache and then the network. Disk work runs as blocking jobs; the read is awaited, while the
 * write is left to finish by itself. Cache trouble counts as a miss and a failed download as "no
 * picture", so an error is returned only when the configuration or the cache folder cannot be
 * determined.
 */
#include "api/avatar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/json_util.hpp"
#include "crypto/app_data.hpp"
#include "http/form.hpp"
#include "rt/blocking.hpp"
#include "runtime_config/runtime_config.hpp"

namespace taloma::api {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A picture larger than this is no avatar; it is not read further.
constexpr std::size_t kAvatarMaxBytes = std::size_t{2} << 20;

// The root locale keeps the result independent of the user's language. Under Turkish rules "I"
// would become a dotless letter, and the same address would get another URL and cache name.
std::string unicode_lower(std::string_view text) {
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The length test comes first, so a short input is a plain mismatch and nothing is read past its
// end.
bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t offset = 0) {
  if (bytes.size() < offset + prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (bytes[offset + i] != static_cast<std::uint8_t>(prefix[i])) return false;
  }
  return true;
}

std::string sniff_image_type(std::span<const std::uint8_t> b) {
  if (starts_with_bytes(b, "\x89PNG")) return "image/png";
  if (starts_with_bytes(b, "\xFF\xD8\xFF")) return "image/jpeg";
  if (b.size() >= 6 && starts_with_bytes(b, "GIF8")) return "image/gif";
  // RIFF is a container shared with other formats such as WAV, so the name at byte 8 decides.
  // Bytes that match nothing are labelled PNG.
  if (b.size() >= 12 && starts_with_bytes(b, "RIFF") && starts_with_bytes(b, "WEBP", 8)) return "image/webp";
  return "image/png";
}

// Accepts tab and the printable ASCII range 32 to 126. get_avatar drops a Content-Type that fails
// this and lets the bytes decide the type.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::optional<std::uint64_t> mtime_unix_ms(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // A time before 1970 becomes 0, because the cast to an unsigned type would turn it into a huge
  // number.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

}  // namespace

std::optional<std::string> avatar_email_value(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view trimmed = core::trim_unicode(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return unicode_lower(trimmed);
}

// Falls back to 200 without a number, else rounds down and limits to 32 to 1024: 200.9 gives 200,
// 10 gives 32 and 5000 gives 1024.
std::uint32_t avatar_size_value(const json* value) {
  if (value == nullptr || !value->is_number()) return 200;
  double size = std::floor(value->get<double>());
  // Written as a negation so that NaN, which fails every comparison, also ends at 32 and never
  // reaches the integer cast.
  if (!(size >= 32)) return 32;
  if (size > 1024) return 1024;
  return static_cast<std::uint32_t>(size);
}

// The address is encoded because a raw "&" or "+" would change the query. The prefix is used as it
// stands and must not carry a query already.
std::string avatar_url(std::string_view prefix, std::string_view email, std::uint32_t size) {
  return fmt::format("{}?email={}&s={}", prefix, http::form_urlencode(email), size);
}

core::Result<fs::path> avatar_cache_dir() {
  // The per-user cache folder of the desktop: XDG_CACHE_HOME when absolute, else ~/.cache.
  fs::path base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (auto home = crypto::home_dir()) {
    base = fs::path(*home) / ".cache";
  } else {
    return core::app_error("APP_STORE_READ_FAILED", "Failed to resolve app cache directory",
                           json{{"reason", "no home directory"}});
  }
  return base / std::string(crypto::kBundleIdentifier);
}

std::string md5_hex(std::string_view text) { return core::md5_hex(core::as_bytes(text)); }

// The hash gives a name of fixed length without path characters from the address, and the size
// keeps different sizes of one picture apart. Files under another prefix than "v2_" are not looked
// up.
std::string avatar_cache_file_name(std::string_view email, std::uint32_t size) {
  return fmt::format("v2_{}_{}.img", md5_hex(email), size);
}

// Creates the folder as well as reading, and the later write relies on that, since it does not
// create parents itself.
std::optional<core::Bytes> read_avatar_cache_job(const fs::path& folder, const fs::path& file) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows up as a miss below
  auto modified = mtime_unix_ms(file);
  if (!modified) return std::nullopt;
  const std::uint64_t now = core::now_unix_ms();
  // A file dated in the future, as after a clock change, counts as age 0. The plain unsigned
  // subtraction would wrap round and make it look very old.
  const std::uint64_t age = now > *modified ? now - *modified : 0;
  if (age > kAvatarMaxAgeMs) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  core::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The job owns its paths, so it does not depend on the caller's variables while it runs on another
// thread.
std::future<std::optional<core::Bytes>> spawn_avatar_cache_read(fs::path folder, fs::path file) {
  return rt::spawn_blocking([folder = std::move(folder), file = std::move(file)] {
    return read_avatar_cache_job(folder, file);
  });
}

void write_avatar_cache_job(const fs::path& file, const core::Bytes& bytes) {
  // A failed write is only a miss next time.
  (void)core::write_file_atomically(
      file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), {.mode = std::nullopt, .create_parents = false});
}

// Nobody waits for this job, so it owns its data and has to deal with exceptions itself.
void spawn_avatar_cache_write(fs::path file, core::Bytes bytes) {
  rt::submit_blocking([file = std::move(file), bytes = std::move(bytes)] {
    try {
      write_avatar_cache_job(file, bytes);
    } catch (...) {
      // The cache is only an optimisation; a lost write means a download next time.
    }
  });
}

std::string avatar_data_url(std::span<const std::uint8_t> bytes, std::optional<std::string_view> content_type) {
  std::string mime;
  if (content_type) {
    std::string_view trimmed = core::trim_unicode(*content_type);
    // Parameters are cut off, so "image/png; charset=binary" gives "image/png". A type that is not
    // an image leaves mime empty, and the bytes are examined instead.
    if (trimmed.starts_with("image/")) mime = std::string(trimmed.substr(0, trimmed.find(';')));
  }
  if (mime.empty()) mime = sniff_image_type(bytes);
  return fmt::format("data:{};base64,{}", mime, core::base64_encode(bytes));
}

core::Result<json> get_avatar(state::BridgeState& state, const http::Client& client, const json* email_value,
                              const json* size_value, std::chrono::milliseconds timeout) {
  auto email = avatar_email_value(email_value);
  // Without an address the answer is given before the configuration, the disk or the network is
  // touched.
  if (!email) return json{{"dataUrl", nullptr}, {"url", ""}};
  const std::uint32_t size = avatar_size_value(size_value);

  auto config = runtime_config::runtime_app_config(state);
  if (!config) return std::unexpected(config.error());
  const std::string url = avatar_url(config->avatarDownloadPrefix, *email, size);

  auto cache_dir = avatar_cache_dir();
  if (!cache_dir) return std::unexpected(cache_dir.error());
  const fs::path folder = *cache_dir / "avatars";
  const fs::path file = folder / avatar_cache_file_name(*email, size);

  std::optional<core::Bytes> cached;
  try {
    cached = rt::await_blocking(spawn_avatar_cache_read(folder, file));
  } catch (...) {
    cached.reset();  // a failed read is a miss
  }
  // The cache file holds only the picture's bytes, so the type is worked out from them again.
  if (cached) return json{{"dataUrl", avatar_data_url(*cached, std::nullopt)}, {"url", url}};

  // Shared by the failures below: the page gets no picture but still learns the URL that was
  // tried.
  const json no_picture{{"dataUrl", nullptr}, {"url", url}};
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.timeout = timeout;
  auto response = client.send(std::move(request));
  if (!response) return no_picture;
  if (response->status() < 200 || response->status() > 299) return no_picture;
  auto body = response->read_all(kAvatarMaxBytes);
  // An empty or unreadable body returns before the write, so it never becomes a cache entry.
  if (!body || body->empty()) return no_picture;

  std::optional<std::string> content_type = response->header("Content-Type");
  if (content_type && !is_header_text(*content_type)) content_type.reset();
  core::Bytes bytes(body->begin(), body->end());
  // Must come before the next line, which moves the bytes into the write job.
  std::string data_url = avatar_data_url(bytes, content_type);
  spawn_avatar_cache_write(file, std::move(bytes));
  return json{{"dataUrl", std::move(data_url)}, {"url", url}};
}

}  // namespace taloma::api
