#include "e2e/demo_app.hpp"

#include <cstdio>

#include "app/run.hpp"
#include "app/stop_requests.hpp"
#include "core/app_error.hpp"
#include "e2e/loopback_environment.hpp"
#include "selection/settings.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "store/kv_store.hpp"
#include "tray/status_item/sni/sni_backend.hpp"

namespace taloma::e2e {

void run_demo_app(const std::string& mirror, const std::string& ca, const std::string& opener) {
  // As in `taloma`'s main.
  app::hold_stop_requests_for_the_loop();
  core::Environment env = loopback_environment(mirror, ca, opener);
  core::set_environment(std::make_shared<const core::Environment>(env));
  // System Proxy mode: a connect needs no administrator password and changes only the demo's own
  // (keyfile) proxy settings.
  store::StoreCache cache;
  selection::UserSettings settings = selection::default_user_settings();
  settings.proxyMode = selection::ProxyMode::SystemProxy;
  if (auto saved = selection::save_user_settings(cache, settings); !saved) {
    std::fprintf(stderr, "taloma demo: cannot write the settings: %s\n", saved.error().message.c_str());
  }
  app::run(std::move(env), shell::gtk::make_backend(), tray::sni::make_sni_backend());
}

}  // namespace taloma::e2e
