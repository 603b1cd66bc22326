#pragma once

// What the application hands to the domain modules when it builds the shared state: this
// platform's facilities and the modules' production settings.

#include "state/provisions.hpp"

namespace taloma::app {

state::Provisions domain_provisions();

}  // namespace taloma::app
