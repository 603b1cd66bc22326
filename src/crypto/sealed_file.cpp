/*
 * Keeps store documents on disk encrypted with AES-256-GCM, each inside a small JSON envelope
 * holding a version, a nonce and the ciphertext. A write loads the shared key, draws a new nonce,
 * seals, encodes as base64url and hands the text to the atomic file writer; a read takes the same
 * steps backwards. The key lives in one file in the application data folder and is created the
 * first time it is needed. Failures come back as error values, with the cause folded into one code
 * when a document cannot be opened.
 */
#include "crypto/sealed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "crypto/app_data.hpp"

namespace taloma::crypto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Innermost lock of all store work: held only while the key file is read or created.
std::mutex STORE_KEY_LOCK;

const std::string& crypto_target() {
  static const std::string t = log::module_target("crypto");
  return t;
}

// Avoids strerror, whose buffer may be shared between threads.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The whole file, or the errno of the failing call.
// Stops one byte past `limit`, so a file too large to be ours is read no further.
std::expected<core::Bytes, int> read_whole_file(const fs::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  core::Bytes out;
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data did, so repeating the read loses nothing.
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    // Tested after a whole block is added, so the result can exceed `limit` by up to 8192 bytes. A
    // result longer than `limit` may be just the start of the file.
    if (out.size() > limit) break;
  }
  ::close(fd);
  return out;
}

// 0 on success, else the errno; the parent folder with all missing ancestors, 0777 before the mask.
int create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The return value of create_directories is no guide here: it is also false when the folder
  // already exists. Only `ec` tells a failure.
  if (ec) return ec.value();
  return 0;
}

// Lets the many early returns below free the cipher context without a cleanup path of their own.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The EVP update calls take their length as an int, so larger data is fed in pieces. 2^30 fits in
// a 32-bit int; 2.5 GiB goes through as 1, 1 and 0.5 GiB.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Room for the base64 form of the largest stored document.
constexpr std::size_t kMaxEnvelopeBytes = 2 * core::kJsonStoredMaxBytes;
// A wrong key file is reported with its length; past this the length stops growing.
constexpr std::size_t kMaxKeyFileBytes = std::size_t{1} << 20;

// One nonce-sized string: URL-safe base64 of the bytes.
std::string b64(std::span<const std::uint8_t> data) { return core::base64url_encode(data); }

}  // namespace

std::string encode_envelope(const SealedEnvelope& envelope) {
  // Base64 texts need no JSON escaping, so the fixed key order is written by hand.
  std::string out;
  // The fixed text takes 25 characters and the version at most 3, so 32 spare bytes avoid a second
  // allocation.
  out.reserve(envelope.nonce.size() + envelope.ct.size() + 32);
  out += "{\"v\":";
  out += std::to_string(static_cast<unsigned>(envelope.v));
  out += ",\"nonce\":\"";
  out += envelope.nonce;
  out += "\",\"ct\":\"";
  out += envelope.ct;
  out += "\"}";
  return out;
}

std::optional<SealedEnvelope> parse_envelope(std::string_view text) {
  // The parser would skip a leading byte order mark; only white space may surround the object.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // A parsed object holds one value per key, so a repeated key can be noticed only while parsing.
  // Text with "v" given twice ends with seen_v at 2 and is refused.
  int seen_v = 0, seen_nonce = 0, seen_ct = 0;
  core::JsonReadOptions options;
  options.max_bytes = kMaxEnvelopeBytes;
  options.on_key = [&](std::size_t depth, std::string_view k) {
    // Counts keys of the outermost object only; a "ct" nested deeper must not pass for the real
    // one.
    if (depth != 1) return;
    if (k == "v") ++seen_v;
    else if (k == "nonce") ++seen_nonce;
    else if (k == "ct") ++seen_ct;
  };
  auto parsed = core::read_json(text, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Has to come before the lookups below: operator[] on a mutable object would insert a null for a
  // missing key instead of failing.
  if (seen_v != 1 || seen_nonce != 1 || seen_ct != 1) return std::nullopt;
  json& doc = *parsed;
  const json& v = doc["v"];
  const json& nonce = doc["nonce"];
  const json& ct = doc["ct"];
  if (!nonce.is_string() || !ct.is_string()) return std::nullopt;
  std::uint64_t version = 0;
  // Signed and unsigned integers are both accepted if not negative. A fraction such as 1.0, a
  // string or -1 is refused.
  if (v.is_number_unsigned()) {
    version = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    version = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  // The version is stored in one byte; without this test 257 would be cut down to 1 and read as
  // another version.
  if (version > 255) return std::nullopt;
  return SealedEnvelope{static_cast<std::uint8_t>(version), nonce.get<std::string>(), ct.get<std::string>()};
}

// Returns the ciphertext with the tag appended, the layout aes_256_gcm_open expects. GCM adds no
// padding, so the result is exactly kTagLen bytes longer than the plaintext, and an empty
// plaintext gives the tag alone.
std::optional<core::Bytes> aes_256_gcm_seal(const StoreKey& key, const Nonce& nonce,
                                            std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kMaxPlaintextLen) return std::nullopt;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, because the nonce is read with the length set at that moment.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  core::Bytes out(plaintext.size() + kTagLen);
  std::size_t done = 0;
  while (done < plaintext.size()) {
    std::size_t n = std::min(kChunk, plaintext.size() - done);
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &len, plaintext.data() + done, static_cast<int>(n)) != 1) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(len);
  }
  int tail = 0;
  // Writes no further bytes in GCM mode, but the tag can be fetched only after it has run.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &tail) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), out.data() + plaintext.size()) !=
      1) {
    return std::nullopt;
  }
  return out;
}

// Gives the plaintext only if the tag matches key, nonce and ciphertext; any failure gives none,
// with no hint of the cause.
std::optional<core::Bytes> aes_256_gcm_open(const StoreKey& key, const Nonce& nonce,
                                            std::span<const std::uint8_t> sealed) {
  // Keeps the subtraction below from wrapping around. A length of exactly kTagLen is valid and
  // stands for an empty plaintext.
  if (sealed.size() < kTagLen) return std::nullopt;
  std::size_t ct_len = sealed.size() - kTagLen;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  core::Bytes out(ct_len + 1);  // +1 keeps data() valid for an empty plaintext
  std::size_t done = 0;
  while (done < ct_len) {
    std::size_t n = std::min(kChunk, ct_len - done);
    int len = 0;
    // The bytes in `out` are unverified until the final call succeeds, so they must not be used or
    // returned before that.
    if (EVP_DecryptUpdate(ctx.get(), out.data() + done, &len, sealed.data() + done, static_cast<int>(n)) != 1) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(len);
  }
  std::array<std::uint8_t, kTagLen> tag{};
  // Copied because the control call takes a pointer to mutable data, while `sealed` is read-only.
  std::memcpy(tag.data(), sealed.data() + ct_len, kTagLen);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1) {
    return std::nullopt;
  }
  int tail = 0;
  // Compares the tag. On a mismatch `out` is dropped with everything decrypted so far.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + done, &tail) != 1) return std::nullopt;
  // Drops the extra byte added for the empty case.
  out.resize(ct_len);
  return out;
}

core::Status fill_random_bytes(std::span<std::uint8_t> out) {
  // Cleared so that an old errno is not reported as the cause; if it is still 0 after a failure,
  // the general text is used.
  errno = 0;
  if (core::fill_random(out)) return {};
  int err = errno;
  return core::app_error("APP_STORE_CRYPTO_FAILED", "Failed to read system random",
                         json{{"reason", err != 0 ? errno_text(err) : std::string("entropy source failed")}});
}

namespace {

// Fills `key` and writes it as a new key file: false when a key file appeared meanwhile (it is
// left as it is). The write goes through a synced temporary file, so a failed write never leaves
// a short key behind, which would block every store; linking never replaces a file.
core::Result<bool> create_store_key_file(const fs::path& path, StoreKey& key) {
  // `key` is filled before any file work, so it holds unused random bytes when the result is
  // false. The caller must then load the existing key over it.
  if (auto r = fill_random_bytes(key); !r) return std::unexpected(r.error());
  fs::path parent = path.parent_path();
  if (parent.empty()) {
    return core::app_error("APP_STORE_CRYPTO_FAILED", "Store key path has no parent directory",
                           json{{"path", path.string()}});
  }
  auto write_failed = [](int err) {
    return core::app_error("APP_STORE_CRYPTO_FAILED", "Failed to write store key", json{{"reason", errno_text(err)}});
  };
  if (int err = create_dir_all(parent); err != 0) return write_failed(err);
  const fs::path tmp = core::temporary_sibling(path);
  // O_EXCL refuses a name that already exists, and mode 0600 applies from creation, so the key is
  // not open to other users even in its temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return write_failed(errno);
  int err = core::write_all(fd, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (err == 0) err = core::full_sync(fd);
  // close can report a late write error; it counts only if nothing failed earlier, so the first
  // cause is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::link(tmp.c_str(), path.c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  // A clash on the temporary name already returned at the open, so EEXIST here means that link
  // found a key at `path`.
  if (err == EEXIST) return false;
  if (err != 0) return write_failed(err);
  return true;
}

}  // namespace

// Yields the one key shared by all sealed files. A key file that is unreadable or of the wrong
// length is an error and is never replaced, because data sealed under the old key could not be
// opened with a new one.
core::Result<StoreKey> load_or_create_store_key() {
  auto path = app_data_path(kStoreKeyFileName);
  if (!path) return std::unexpected(path.error());

  StoreKey key{};
  {
    // Orders the threads of this process; a race with another process is settled by link in
    // create_store_key_file.
    std::lock_guard lock(STORE_KEY_LOCK);
    auto bytes = read_whole_file(*path, kMaxKeyFileBytes);
    // Only a missing file leads to a new key. With another error, such as denied access, a key may
    // well exist.
    if (!bytes && bytes.error() == ENOENT) {
      auto created = create_store_key_file(*path, key);
      if (!created) return std::unexpected(std::move(created.error()));
      // Another process created the key first: that one is used.
      if (!*created) bytes = read_whole_file(*path, kMaxKeyFileBytes);
    }
    // When this call has just created the file, `bytes` still holds ENOENT: both branches are
    // skipped and `key` keeps the bytes that were written.
    if (bytes) {
      if (bytes->size() != kStoreKeyLen) {
        log::error(crypto_target(),
                   "[crypto] Store key file has unexpected length ({} bytes, expected {}); refusing to regenerate "
                   "automatically",
                   bytes->size(), kStoreKeyLen);
        return core::app_error("APP_STORE_KEY_CORRUPTED", "Store key file is corrupted",
                               json{{"length", bytes->size()}, {"path", path->string()}});
      }
      std::memcpy(key.data(), bytes->data(), kStoreKeyLen);
    } else if (bytes.error() != ENOENT) {
      std::string reason = errno_text(bytes.error());
      log::error(crypto_target(), "[crypto] Failed to read store key file: {}", reason);
      return core::app_error("APP_STORE_KEY_READ_FAILED", "Failed to read store key file",
                             json{{"path", path->string()}, {"reason", reason}});
    }
  }

  // Tightens an older or hand-made key file; done outside the key lock.
  if (::chmod(path->c_str(), 0600) != 0) {
    // Not fatal: the key itself was loaded, so the stores stay usable.
    log::warn(crypto_target(), "[crypto] Unable to protect store key permissions: {}", errno_text(errno));
  }
  return key;
}

namespace {

// "<stem>.<ms>-<pid>-<n>.tmp", as temporary_sibling names them.
bool is_temporary_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  // The last dot is taken because the stem may contain dots: "a.json.1700-42-3.tmp" leaves the
  // tail "1700-42-3".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view tail = name.substr(dot + 1);
  int groups = 0;
  // Each pass checks one run of digits. For "1700-42-3" `start` goes 0, 5, 8 and then 10, past the
  // size of 9, with groups at 3. The <= allows one more pass after a trailing dash, so "1-2-"
  // meets an empty run and is refused.
  for (std::size_t start = 0; start <= tail.size(); ++groups) {
    std::size_t end = tail.find('-', start);
    if (end == std::string_view::npos) end = tail.size();
    if (end == start) return false;
    for (std::size_t i = start; i < end; ++i) {
      if (tail[i] < '0' || tail[i] > '9') return false;
    }
    start = end + 1;
  }
  return groups == 3;
}

}  // namespace

// Deletes leftovers of interrupted writes and returns how many went. `max_age` must be longer than
// a write can take, or the temporary file of a running write could be removed. A missing folder
// counts as nothing to do.
core::Result<std::size_t> remove_stale_temporaries(const fs::path& folder,
                                                   std::chrono::system_clock::duration max_age) {
  const auto failed = [&](const std::error_code& ec) {
    return core::app_error("APP_STORE_READ_FAILED", "Failed to list the data folder",
                           json{{"path", folder.string()}, {"reason", ec.message()}});
  };
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) return failed(ec);
  // File times use their own clock, so the age is measured on that clock and not on system_clock.
  const auto now = fs::file_time_type::clock::now();
  std::size_t removed = 0;
  // Stepped with an error code: the range form throws on a failed read of the listing.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Separate from `ec`, so trouble with one entry, perhaps already gone, skips that entry and
    // does not end the listing.
    std::error_code entry_ec;
    if (!is_temporary_name(name) || !it->is_regular_file(entry_ec)) continue;
    const auto written = it->last_write_time(entry_ec);
    // With a limit of one hour, a file written 59 minutes ago stays and one of 60 minutes goes. A
    // time in the future gives a negative age, so the file stays.
    if (entry_ec || now - written < max_age) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  // A failed step can leave the iterator at the end, which finishes the loop before the test
  // inside it. Files deleted by then stay deleted.
  if (ec) return failed(ec);
  return removed;
}

// Key, random and cipher failures keep their own codes; `write_code` marks only those tied to the
// target path or the size of the text.
core::Status seal_and_write_file(const fs::path& target, std::span<const std::uint8_t> plaintext,
                                 std::string_view write_code) {
  auto key = load_or_create_store_key();
  if (!key) return std::unexpected(key.error());

  // Drawn anew for each write: repeating a nonce under the same key breaks GCM's protection. It is
  // no secret and is stored beside the ciphertext.
  Nonce nonce{};
  if (auto r = fill_random_bytes(nonce); !r) return std::unexpected(r.error());

  auto sealed = aes_256_gcm_seal(*key, nonce, plaintext);
  if (!sealed) return core::app_error("APP_STORE_CRYPTO_FAILED", "Failed to encrypt store data");

  std::string text = encode_envelope(SealedEnvelope{kEnvelopeVersion, b64(nonce), b64(*sealed)});
  // The reader stops there: a longer file would be written once and never opened again.
  if (text.size() > kMaxEnvelopeBytes) {
    return core::app_error(write_code, "Failed to write store",
                           json{{"path", target.string()},
                                {"reason", fmt::format("sealed file longer than {} bytes", kMaxEnvelopeBytes)}});
  }

  fs::path parent = target.parent_path();
  // Refuses a bare "store.json", which has no parent, and "data/", which names no file.
  if (parent.empty() || !target.has_filename()) {
    return core::app_error(write_code, "Store path has no parent directory", json{{"path", target.string()}});
  }

  if (auto written = core::write_file_atomically(target, text); !written) {
    return core::app_error(write_code, "Failed to write store",
                           json{{"path", target.string()}, {"reason", errno_text(written.error().error.value())}});
  }
  return {};
}

core::Result<std::optional<core::Bytes>> read_and_open_sealed_file(const fs::path& path, std::string_view read_code,
                                                                   std::string_view read_message) {
  auto bytes = read_whole_file(path, kMaxEnvelopeBytes);
  if (!bytes) {
    // A missing file is a success with an empty optional, so callers can tell it from an empty
    // document. Returning before the key is loaded means that reading an absent store creates no
    // key file.
    if (bytes.error() == ENOENT) return std::optional<core::Bytes>{};
    return core::app_error(read_code, read_message,
                           json{{"path", path.string()}, {"reason", errno_text(bytes.error())}});
  }

  auto key = load_or_create_store_key();
  if (!key) return std::unexpected(key.error());

  // Gathers each way a document can be unusable into one empty result, so a bad envelope and a
  // wrong key give the caller the same error.
  auto open = [&]() -> std::optional<core::Bytes> {
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto envelope = parse_envelope(text);
    if (!envelope || envelope->v != kEnvelopeVersion) return std::nullopt;
    auto nonce_bytes = core::base64url_decode(envelope->nonce);
    // The copy below takes exactly kNonceLen bytes, so a shorter nonce would be read past its end.
    if (!nonce_bytes || nonce_bytes->size() != kNonceLen) return std::nullopt;
    auto ct = core::base64url_decode(envelope->ct);
    if (!ct) return std::nullopt;
    Nonce nonce{};
    std::memcpy(nonce.data(), nonce_bytes->data(), kNonceLen);
    return aes_256_gcm_open(*key, nonce, *ct);
  };
  auto plaintext = open();
  if (!plaintext) {
    log::error(crypto_target(), "[crypto] Failed to decrypt sealed store data (corrupted, tampered, or key mismatch)");
    return core::app_error("APP_STORE_DECRYPT_FAILED", "Failed to decrypt store data");
  }
  return std::optional<core::Bytes>(std::move(*plaintext));
}

}  // namespace taloma::crypto
