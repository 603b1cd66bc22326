#pragma once

#include "http/client.hpp"
#include "shell/app.hpp"

namespace taloma::runtime_config {

// Starts the work that follows the arrival of a configuration (public IP capture, engine and
// template refresh, configuration refresh) as detached tasks and returns at once. Never fails.
void start_background_tasks(const shell::AppHandle& app, const http::Client& shared_client);

}  // namespace taloma::runtime_config
