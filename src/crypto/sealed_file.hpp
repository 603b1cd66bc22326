#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/atomic_file.hpp"
#include "core/encoding.hpp"

namespace taloma::crypto {

inline constexpr std::string_view kStoreKeyFileName = ".store.key";
inline constexpr std::size_t kStoreKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::uint8_t kEnvelopeVersion = 1;
// AES-GCM's plaintext bound for one nonce, rounded down to a whole power of two.
inline constexpr std::uint64_t kMaxPlaintextLen = std::uint64_t{1} << 36;

using StoreKey = std::array<std::uint8_t, kStoreKeyLen>;
using Nonce = std::array<std::uint8_t, kNonceLen>;

// The on-disk form of every sealed file. `nonce` and `ct` are URL-safe base64 without padding;
// `ct` carries the ciphertext followed by the 16-byte tag.
struct SealedEnvelope {
  std::uint8_t v = kEnvelopeVersion;
  std::string nonce;
  std::string ct;
};

// {"v":1,"nonce":"...","ct":"..."}: compact, keys in this fixed order.
std::string encode_envelope(const SealedEnvelope& envelope);
// Strict reading: one JSON object (white space around it only) with `v` an integer 0..255 and
// `nonce`, `ct` strings, each exactly once; other members are ignored. Nullopt on any deviation.
std::optional<SealedEnvelope> parse_envelope(std::string_view text);

// AES-256-GCM with no associated data. Seal gives ciphertext || tag; nullopt past the length bound.
std::optional<core::Bytes> aes_256_gcm_seal(const StoreKey& key, const Nonce& nonce,
                                            std::span<const std::uint8_t> plaintext);
// Nullopt when the input is shorter than the tag or fails authentication.
std::optional<core::Bytes> aes_256_gcm_open(const StoreKey& key, const Nonce& nonce,
                                            std::span<const std::uint8_t> sealed);

// Fills `out` from the entropy source; APP_STORE_CRYPTO_FAILED "Failed to read system random".
core::Status fill_random_bytes(std::span<std::uint8_t> out);

// Reads ".store.key" from the application data folder, creating it (0600) only when it does not
// exist. Never cached and never regenerated: a key of the wrong length is reported.
core::Result<StoreKey> load_or_create_store_key();

// The temporary sibling a write goes through (core::temporary_sibling): "<stem>.<ms>-<pid>-<n>.tmp".
using core::temporary_sibling;

// Removes the temporary siblings in `folder` written longer than `max_age` ago: left by a writer
// that died before its rename, they only take room. Other files are never touched. The count
// removed (0 for a missing folder); never throws. APP_STORE_READ_FAILED {"path", "reason"} when
// the folder cannot be listed or its listing fails part-way (what was removed by then stays gone).
core::Result<std::size_t> remove_stale_temporaries(const std::filesystem::path& folder,
                                                   std::chrono::system_clock::duration max_age);

// Seals `plaintext` under the store key and replaces `target` atomically (temporary sibling,
// full sync, rename). On failure the temporary file is gone and the target untouched. A sealed
// form longer than the reader takes (32 MiB, room for 16 MiB of plaintext) is refused with
// `write_code` "Failed to write store" before anything is written.
core::Status seal_and_write_file(const std::filesystem::path& target, std::span<const std::uint8_t> plaintext,
                                 std::string_view write_code);

// Nullopt when the file does not exist (no key is read or created then). A file that cannot be
// opened gives APP_STORE_DECRYPT_FAILED and is left as it is: there is no plaintext fallback.
core::Result<std::optional<core::Bytes>> read_and_open_sealed_file(const std::filesystem::path& path,
                                                                   std::string_view read_code,
                                                                   std::string_view read_message);

}  // namespace taloma::crypto
