/*
 * Keeps string-keyed JSON values in sealed files, with one in-memory map per file path. Reads and
 * changes of a store find the shared entry through the cache, lock it, and work from its map,
 * reading the file on first use. Changes go to a copy that is sealed and written before it
 * replaces the cached map, so an error on the way leaves the cache as it was. A value is itself
 * JSON text inside a JSON string, so it is encoded once for its key and again with the whole file.
 */
#include "store/kv_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "crypto/app_data.hpp"
#include "crypto/sealed_file.hpp"
#include "rt/locks.hpp"
#include "store/json_text.hpp"

namespace taloma::store {
namespace {

using nlohmann::json;

std::unexpected<core::AppError> cache_lock_error() {
  return std::unexpected(rt::bridge_state_lock_error(kStoreCacheLabel));
}

// Holds a shared reference to the entry, so the entry stays alive after the cache's own lock is
// released.
struct Located {
  std::filesystem::path path;
  std::shared_ptr<StoreCacheEntry> entry;
};

// The cache lock is taken and released inside store_cache_entry, so callers lock the entry without
// holding both.
core::Result<Located> locate(StoreCache& cache, const StoreSpec& spec) {
  auto path = crypto::app_data_path(spec.file_name);
  if (!path) return std::unexpected(path.error());
  auto entry = store_cache_entry(cache, path->string());
  if (!entry) return std::unexpected(entry.error());
  return Located{std::move(*path), std::move(*entry)};
}

// The entry's map, or the file read fresh when this process has not loaded it yet.
core::Result<StoreValueMap> working_map(const std::optional<StoreValueMap>& cached, const Located& at,
                                        const StoreSpec& spec) {
  // Returns a copy: the caller edits it freely, and the cached map stays intact if a later step
  // fails.
  if (cached) return *cached;
  return read_store_values(at.path, spec.read_code);
}

// Changes the store's map in place under the entry's lock, held across the whole
// read-modify-write so the cached map always equals the last write. `change` answers whether the
// file must be written; the map is cached once it is written or needs no write, never after an
// error.
template <typename Change>
core::Status change_store_values(StoreCache& cache, const StoreSpec& spec, Change&& change) {
  auto at = locate(cache, spec);
  if (!at) return std::unexpected(at.error());
  auto locked = at->entry->values.lock();
  if (locked.poisoned) return cache_lock_error();
  auto& cached = *locked.guard;
  auto working = working_map(cached, *at, spec);
  if (!working) return std::unexpected(working.error());
  auto write = change(*working);
  if (!write) return std::unexpected(std::move(write.error()));
  // When nothing changed the file is left alone, but the map just read is still cached below,
  // which spares the next call a read.
  if (*write) {
    if (auto written = write_store_values(at->path, *working, spec.write_code); !written) return written;
  }
  cached = std::move(*working);
  return {};
}

}  // namespace

core::Result<std::shared_ptr<StoreCacheEntry>> store_cache_entry(StoreCache& cache, const std::string& path) {
  auto locked = cache.entries.lock();
  if (locked.poisoned) return cache_lock_error();
  // Indexing inserts an empty pointer for a new path, filled on the next line. Callers passing the
  // same path string therefore share one entry and one lock.
  auto& slot = (*locked.guard)[path];
  if (!slot) slot = std::make_shared<StoreCacheEntry>();
  return slot;
}

core::Result<StoreValueMap> read_store_values(const std::filesystem::path& path, std::string_view read_code) {
  auto plaintext = crypto::read_and_open_sealed_file(path, read_code, "Failed to read store");
  if (!plaintext) return std::unexpected(plaintext.error());
  StoreValueMap values;
  // A read that succeeds without plaintext gives an empty map, so a first write can start from
  // nothing.
  if (!*plaintext) return values;
  const auto& bytes = **plaintext;
  auto doc = parse_json_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!doc) {
    return core::app_error(read_code, "Failed to parse store JSON",
                           json{{"path", path.string()}, {"reason", doc.error()}});
  }
  // A document that parses but is not an object also counts as an empty store, not as an error.
  if (!doc->is_object()) return values;
  for (auto& [key, value] : doc->items()) {
    // Only string members are kept, since each stored value is text. For {"a":"1","b":2} the map
    // holds just "a".
    if (value.is_string()) values[key] = value.get<std::string>();
  }
  return values;
}

core::Status write_store_values(const std::filesystem::path& path, const StoreValueMap& values,
                                std::string_view write_code) {
  json object = json::object();
  // Each text is escaped again as a JSON string: the value {"n":1} goes into the file as
  // "{\"n\":1}".
  for (const auto& [key, text] : values) object[key] = text;
  auto text = write_json_value_compact(object);
  if (!text) return core::app_error(write_code, "Failed to encode store JSON", json{{"reason", text.error()}});
  // Values that passed their own check can still be too long together, and escaping makes them
  // longer (each quote takes two bytes), so the whole document is checked before it is sealed.
  if (auto refused = stored_text_refusal(object, *text)) {
    return core::app_error(write_code, "Failed to encode store JSON", json{{"reason", *refused}});
  }
  return crypto::seal_and_write_file(path, core::as_bytes(*text), write_code);
}

core::Result<StoreValueMap> load_store_snapshot(StoreCache& cache, const StoreSpec& spec) {
  auto at = locate(cache, spec);
  if (!at) return std::unexpected(at.error());
  // Held across the read too, so callers arriving together on first use read the file once.
  auto locked = at->entry->values.lock();
  if (locked.poisoned) return cache_lock_error();
  auto& cached = *locked.guard;
  if (cached) return *cached;
  auto values = read_store_values(at->path, spec.read_code);
  if (!values) return std::unexpected(values.error());
  // One copy stays in the cache and the other goes to the caller, which can use it after the lock
  // is released.
  cached = *values;
  return values;
}

namespace {

// A stored value's text as JSON, or APP_STORE_INVALID_JSON naming its key.
core::Result<json> parse_store_value(std::string_view key, const std::string& text) {
  auto parsed = parse_json_text(text);
  if (!parsed) {
    return core::app_error("APP_STORE_INVALID_JSON", "Store value JSON is invalid",
                           json{{"key", key}, {"reason", parsed.error()}});
  }
  return std::move(*parsed);
}

}  // namespace

core::Result<std::optional<json>> store_get_json(StoreCache& cache, std::string_view key) {
  // The snapshot is a copy, so parsing below runs without the entry lock.
  auto values = load_store_snapshot(cache, SECURE_STORE);
  if (!values) return std::unexpected(values.error());
  auto it = values->find(std::string(key));
  if (it == values->end()) return std::optional<json>{};
  auto parsed = parse_store_value(key, it->second);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::optional<json>(std::move(*parsed));
}

// The value's stored text, or the write error its reader's refusal gives.
core::Result<std::string> encode_store_value(const StoreSpec& spec, std::string_view key, const json& value) {
  auto text = write_json_value_compact(value);
  if (!text) {
    return core::app_error(spec.write_code, fmt::format("Failed to encode {} value", spec.kind),
                           json{{"key", key}, {"reason", text.error()}});
  }
  // Checked on the value alone, before it is wrapped in the store's object, so the error can name
  // the key.
  if (auto refused = stored_text_refusal(value, *text)) {
    return core::app_error(spec.write_code, fmt::format("Failed to encode {} value", spec.kind),
                           json{{"key", key}, {"reason", *refused}});
  }
  return std::move(*text);
}

core::Status store_set_json(StoreCache& cache, const StoreSpec& spec, std::string_view key, const json& value) {
  // Encoded before any lock is taken: a refused value costs no file read and leaves the store
  // untouched.
  auto text = encode_store_value(spec, key, value);
  if (!text) return std::unexpected(std::move(text.error()));
  return change_store_values(cache, spec, [&](StoreValueMap& values) -> core::Result<bool> {
    values[std::string(key)] = std::move(*text);
    return true;
  });
}

core::Status store_update_json(StoreCache& cache, const StoreSpec& spec, std::string_view key,
                               const StoreValueUpdate& update) {
  return change_store_values(cache, spec, [&](StoreValueMap& values) -> core::Result<bool> {
    std::optional<json> current;
    if (auto it = values.find(std::string(key)); it != values.end()) {
      auto parsed = parse_store_value(key, it->second);
      // A current value that does not parse ends the update here; it is neither passed on as
      // absent nor overwritten.
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      current = std::move(*parsed);
    }
    auto next = update(std::move(current));
    if (!next) return std::unexpected(std::move(next.error()));
    // An empty answer means "no change", not "remove the key"; removal goes through
    // store_remove_keys.
    if (!*next) return false;
    auto text = encode_store_value(spec, key, **next);
    if (!text) return std::unexpected(std::move(text.error()));
    values[std::string(key)] = std::move(*text);
    return true;
  });
}

core::Status store_remove_keys(StoreCache& cache, const StoreSpec& spec, const std::vector<std::string_view>& keys) {
  return change_store_values(cache, spec, [&](StoreValueMap& values) -> core::Result<bool> {
    bool removed_any = false;
    // The erase stands on the left of the "or" so that it runs for every key; the other way round,
    // the first hit would skip the remaining erases.
    for (auto key : keys) removed_any = values.erase(std::string(key)) > 0 || removed_any;
    return removed_any;
  });
}

core::Status delete_file_if_exists(const std::filesystem::path& path, std::string_view code, std::string_view message) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  // Saved at once, because the calls that build the error may change errno.
  int err = errno;
  return core::app_error(code, message,
                         json{{"path", path.string()},
                              {"reason", std::error_code(err, std::generic_category()).message()}});
}

}  // namespace taloma::store
