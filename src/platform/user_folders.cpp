/*
 * Picks the macOS folders on Apple systems and the Linux ones elsewhere.
 */
#include "platform/user_folders.hpp"

namespace taloma::platform {

std::shared_ptr<UserFolders> default_user_folders() {
#if defined(__APPLE__)
  return make_macos_user_folders();
#else
  return make_linux_user_folders();
#endif
}

}  // namespace taloma::platform
