/*
 * Closes the held descriptor and then stores -1, so a second reset does not close it again.
 */
#include "core/unique_fd.hpp"

#include <unistd.h>

namespace taloma::core {

UniqueFd::~UniqueFd() { reset(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace taloma::core
