/*
 * Keeps the outbounds behind one mutex and works out which of them a connection leaves through.
 * route() starts at the final tag and follows each group's current member until it meets an
 * outbound that is not a group. select() changes that member and so steers later calls. Results
 * are copies, so callers use them without the lock.
 */
#include "router.hpp"

#include <algorithm>

namespace fake_sing_box {

namespace {
constexpr std::size_t kMaxHops = 32;
}

Router::Router(std::vector<OutboundInfo> outbounds, std::string final_tag)
    : outbounds_(std::move(outbounds)), final_(std::move(final_tag)) {
  if (final_.empty() && !outbounds_.empty()) final_ = outbounds_.front().tag;
}

Route Router::route() const {
  std::lock_guard lock(mutex_);
  Route r;
  std::string tag = final_;
  if (tag.empty()) {
    r.error = "no outbound";
    return r;
  }
  while (true) {
    r.chain.push_back(tag);
    const auto it = std::find_if(outbounds_.begin(), outbounds_.end(), [&](const OutboundInfo& o) { return o.tag == tag; });
    if (it == outbounds_.end()) {
      r.error = "outbound not found: " + tag;
      return r;
    }
    if (it->type != "selector" && it->type != "urltest") {
      r.exit = *it;
      return r;
    }
    // Groups that lead back to each other would loop for ever; the limit ends the walk once 33
    // tags are in the chain.
    if (r.chain.size() > kMaxHops || it->now.empty()) {
      r.error = "outbound/" + it->type + "[" + tag + "]: no member to follow";
      return r;
    }
    tag = it->now;
  }
}

std::optional<OutboundInfo> Router::find(const std::string& tag) const {
  std::lock_guard lock(mutex_);
  for (const auto& o : outbounds_)
    if (o.tag == tag) return o;
  return std::nullopt;
}

std::vector<OutboundInfo> Router::all() const {
  std::lock_guard lock(mutex_);
  return outbounds_;
}

Router::Select Router::select(const std::string& selector, const std::string& member) {
  std::lock_guard lock(mutex_);
  for (auto& o : outbounds_) {
    if (o.tag != selector) continue;
    if (o.type != "selector") return Select::NotSelector;
    if (std::find(o.members.begin(), o.members.end(), member) == o.members.end()) return Select::NotMember;
    o.now = member;
    return Select::Done;
  }
  return Select::Unknown;
}

}  // namespace fake_sing_box
