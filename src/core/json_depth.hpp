#pragma once

// Nesting of a JSON value measured without recursion, so that a value built by hand or
// handed over by a transport that did not bound it can be checked before anything walks it.

#include <cstddef>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"

namespace taloma::core {

// How deep a writer (a reply, a log record, a store file) walks: a value assembled around a
// document read at the reader's full depth adds a few levels of its own; anything deeper did not
// come through the reader and is not walked.
inline constexpr std::size_t kJsonWriteMaxDepth = kJsonMaxDepth + 16;

// True when some array or object of `value` sits deeper than `max_depth` levels, counted as the
// reader counts them: a top-level container is level 1, a scalar has none. Stops at the first
// level past the bound, so the cost is bounded by the part of the value within it.
bool json_deeper_than(const nlohmann::json& value, std::size_t max_depth);

}  // namespace taloma::core
