#pragma once

namespace taloma::core {

// Flushes every output stream and ends the process with `code` at once. Threads of the runtime
// may still run at that point; no static destructor should race them, so none runs.
[[noreturn]] void exit_process(int code);

}  // namespace taloma::core
