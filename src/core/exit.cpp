/*
 * Flushes stdio before _Exit, which runs no atexit handlers.
 */
#include "core/exit.hpp"

#include <cstdio>
#include <cstdlib>

namespace taloma::core {

void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace taloma::core
