#pragma once

// Which outbound carries a connection, as the engine decides it for the traffic we send: the
// route's final outbound (the first outbound when there is none), followed through selectors
// (their current member, which the control interface changes) and urltest groups (their first
// member) to a direct, block or node outbound. Route rules are checked but never matched.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config_check.hpp"

namespace fake_sing_box {

struct Route {
  std::vector<std::string> chain;  // the tags followed, the exit last
  OutboundInfo exit;               // meaningful only without an error
  std::optional<std::string> error;
};

class Router {
 public:
  Router(std::vector<OutboundInfo> outbounds, std::string final_tag);

  Route route() const;
  std::optional<OutboundInfo> find(const std::string& tag) const;
  std::vector<OutboundInfo> all() const;

  enum class Select { Done, Unknown, NotSelector, NotMember };
  Select select(const std::string& selector, const std::string& member);

 private:
  mutable std::mutex mutex_;  // the selectors' current members
  std::vector<OutboundInfo> outbounds_;
  std::string final_;
};

}  // namespace fake_sing_box
