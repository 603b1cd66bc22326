/*
 * Searches depth-first with an explicit stack whose size is the current depth, so deep nesting
 * cannot exhaust the call stack.
 */
#include "core/json_depth.hpp"

#include <vector>

namespace taloma::core {

using nlohmann::json;

bool json_deeper_than(const json& value, std::size_t max_depth) {
  if (!value.is_structured()) return false;
  if (max_depth == 0) return true;
  // One entry per open container, with the next child to visit.
  struct Open {
    json::const_iterator next;
    json::const_iterator end;
  };
  std::vector<Open> stack;
  stack.push_back({value.cbegin(), value.cend()});
  while (!stack.empty()) {
    auto& top = stack.back();
    const json* child = nullptr;
    while (top.next != top.end && child == nullptr) {
      const json& item = *top.next;
      // Advanced before the push below, which may move the stack's entries and invalidate `top`.
      ++top.next;
      if (item.is_structured()) child = &item;
    }
    if (child == nullptr) {
      stack.pop_back();
      continue;
    }
    // For [[1]] and max_depth 1, 1 + 1 > 1 gives true.
    if (stack.size() + 1 > max_depth) return true;
    stack.push_back({child->cbegin(), child->cend()});
  }
  return false;
}

}  // namespace taloma::core
