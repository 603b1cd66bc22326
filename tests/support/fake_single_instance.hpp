#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/single_instance.hpp"

namespace taloma::test {

// Instances that meet in memory: every FakeSingleInstance made from one FakeInstanceWorld sees
// the others' listeners. A hand-over calls the listener's handler on the caller's thread; stop()
// does not wait for a handler already running.
class FakeInstanceWorld {
 public:
  friend class FakeSingleInstance;

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<platform::SingleInstance::LaunchHandler>> listeners_;
};

class FakeSingleInstance : public platform::SingleInstance {
 public:
  explicit FakeSingleInstance(std::shared_ptr<FakeInstanceWorld> world) : world_(std::move(world)) {}
  ~FakeSingleInstance() override { stop(); }

  std::filesystem::path rendezvous(const std::string& identifier) const override { return "fake:" + identifier; }

  bool hand_over(const std::string& identifier, const std::vector<std::string>& args,
                 const std::string& cwd) override {
    std::shared_ptr<LaunchHandler> handler;
    {
      std::lock_guard lock(world_->mutex_);
      auto it = world_->listeners_.find(identifier);
      if (it == world_->listeners_.end()) return false;
      handler = it->second;
    }
    if (*handler) (*handler)(args, cwd);
    return true;
  }

  core::Status listen(const std::string& identifier, LaunchHandler handler) override {
    stop();
    std::lock_guard lock(world_->mutex_);
    identifier_ = identifier;
    world_->listeners_[identifier] = std::make_shared<LaunchHandler>(std::move(handler));
    return {};
  }

  void stop() override {
    std::lock_guard lock(world_->mutex_);
    if (!identifier_.empty()) world_->listeners_.erase(identifier_);
    identifier_.clear();
  }

 private:
  std::shared_ptr<FakeInstanceWorld> world_;
  std::string identifier_;
};

}  // namespace taloma::test
