// The program has no command line of its own: it builds the production environment and runs.

#include "app/run.hpp"
#include "core/environment.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace taloma::app {

[[noreturn]] void app_main() { run(core::production_environment(), shell::gtk::make_backend()); }

}  // namespace taloma::app

int main() { taloma::app::app_main(); }
