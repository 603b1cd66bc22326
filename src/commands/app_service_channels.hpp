#pragma once

// "app:ensureRuntimeConfigReady", "app:getVersionControl", "app:getClientAnnouncement",
// "app:markClientAnnouncementShown" and "app:getAvatar".

#include "commands/dispatcher.hpp"

namespace taloma::commands {

void register_app_service_channels(ChannelTable& table);

}  // namespace taloma::commands
