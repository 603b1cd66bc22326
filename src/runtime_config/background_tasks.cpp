#include "runtime_config/background_tasks.hpp"

namespace taloma::runtime_config {

void start_background_tasks(const shell::AppHandle&, const http::Client&) {
  // The start-up tasks land with their own modules; until then there is nothing to start.
}

}  // namespace taloma::runtime_config
