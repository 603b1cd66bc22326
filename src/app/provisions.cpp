#include "app/provisions.hpp"

namespace taloma::app {

state::Provisions domain_provisions() {
  state::Provisions provisions;
  return provisions;
}

}  // namespace taloma::app
