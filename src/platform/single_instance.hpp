#pragma once

// One running instance per user and application: a later launch hands its command line to the
// running one and ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app_error.hpp"

namespace taloma::platform {

class UserFolders;

class SingleInstance {
 public:
  // A later launch's arguments (argv[0] included) and working folder.
  using LaunchHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  virtual ~SingleInstance() = default;
  // Where the instances of `identifier` meet (for diagnostics and tests).
  virtual std::filesystem::path rendezvous(const std::string& identifier) const = 0;
  // A later launch: hands `args` and `cwd` to the running instance of `identifier` and waits
  // (a few seconds at most) until it took them. true when one did. Any thread.
  virtual bool hand_over(const std::string& identifier, const std::vector<std::string>& args,
                         const std::string& cwd) = 0;
  // Becomes the running instance: each later launch reaches `handler` on a thread of the
  // facility, until stop(). A rendezvous that cannot be set up at all is logged and passed over
  // (running without the guard is better than not running); only an unusable name fails.
  virtual core::Status listen(const std::string& identifier, LaunchHandler handler) = 0;
  // Stops listening and removes the rendezvous; no handler runs once it returns. Idempotent.
  virtual void stop() = 0;
};

// This process's command line (argv[0] included) and working folder, as a later launch hands
// them over.
std::vector<std::string> own_command_line();
std::string current_dir();

// A Unix socket "<identifier>.sock" in folders.runtime_dir() when that folder is this user's
// alone (0700, ours); else in a folder "<identifier>-<uid>-<hash of config_dir()>" made there,
// 0700 and checked (a link or another user's folder there means no single instance). Only a
// peer of the same user is handed a launch or taken one from. Linux and macOS differ only in
// how the peer's user is read.
std::unique_ptr<SingleInstance> make_unix_single_instance(std::shared_ptr<const UserFolders> folders);

}  // namespace taloma::platform
