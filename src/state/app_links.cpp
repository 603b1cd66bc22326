/*
 * Supplies the neighbour for a shared state built without the application: BridgeState's
 * constructor puts it in place of a null `links`, which is why links() can dereference its pointer
 * without a test.
 */
#include "state/app_links.hpp"

namespace taloma::state {
namespace {

class UnlinkedAppLinks : public AppLinks {
 public:
  core::Status emit(std::string_view, const nlohmann::json&) override { return {}; }
  core::Status schedule_tray_refresh() override { return {}; }
  core::Status stop_vpn(BridgeState&) override { return {}; }
  void cancel_pause_and_refresh_tray(BridgeState&) override {}
  void stop_traffic_title_task(BridgeState&) override {}
  void schedule_traffic_title_update() override {}
  bool status_item_reachable() override { return true; }
};

}  // namespace

std::shared_ptr<AppLinks> unlinked_app_links() { return std::make_shared<UnlinkedAppLinks>(); }

}  // namespace taloma::state
