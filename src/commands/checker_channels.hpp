#pragma once

// "checker:getConfig", "checker:trace", "checker:probe", "checker:lookupIp" and
// "checker:lookupIpv6".

#include "commands/dispatcher.hpp"

namespace taloma::commands {

void register_checker_channels(ChannelTable& table);

}  // namespace taloma::commands
