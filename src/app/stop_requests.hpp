#pragma once

// How a stop request (SIGTERM, SIGINT) reaches the event loop, which takes it as an orderly exit.

namespace taloma::app {

// Call first thing, on the main thread. From then on a stop request waits, blocked, until the
// shell installs its handlers, which hold it for the event loop; threads started later inherit the
// block (the shell lifts it before GTK starts anything, so programs that GTK and WebKit start do
// not). One that lands on a thread a library started before (WebKit starts one) is handed to the
// main thread, where it waits.
void hold_stop_requests_for_the_loop();

}  // namespace taloma::app
