// The program has no command line of its own: it builds the production environment and runs
// on the GTK shell, whose GLib loop also carries the StatusNotifierItem tray.

#include "app/run.hpp"
#include "app/stop_requests.hpp"
#include "core/environment.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "tray/status_item/sni/sni_backend.hpp"

namespace taloma::app {

[[noreturn]] void app_main() {
  run(core::production_environment(), shell::gtk::make_backend(), tray::sni::make_sni_backend());
}

}  // namespace taloma::app

int main() {
  // From the first instruction, so that no thread escapes the block.
  taloma::app::hold_stop_requests_for_the_loop();
  taloma::app::app_main();
}
