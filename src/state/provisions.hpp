#pragma once

// What the application hands to domain modules when it builds the shared state: the facilities and
// settings a module needs but does not own (the desktop's system proxy, the VPN runtime's services,
// a module's timings). One value per type, fixed before the state exists and never replaced, so
// readers on any thread need no lock. A module reads its own through BridgeState::provided<T>() and
// falls back to its defaults when the application provided none.

#include <map>
#include <memory>
#include <typeindex>
#include <utility>

namespace taloma::state {

class Provisions {
 public:
  // While building, before the state is made; a second value of the same type replaces the first.
  template <class T>
  Provisions& provide(std::shared_ptr<T> value) {
    items_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(value));
    return *this;
  }

  // Null when none of this type was provided.
  template <class T>
  std::shared_ptr<T> find() const {
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace taloma::state
