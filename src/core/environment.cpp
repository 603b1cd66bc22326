/*
 * Builds the production settings and shares one current set across the process. A set is immutable
 * behind a shared pointer: set_environment swaps the pointer under a mutex instead of editing
 * fields, and environment() pins the current set for the calling thread.
 */
#include "core/environment.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <vector>
#endif

#ifndef TALOMA_MIRROR_HOST_1
#define TALOMA_MIRROR_HOST_1 "mirror-1.taloma.invalid"
#endif
#ifndef TALOMA_MIRROR_HOST_2
#define TALOMA_MIRROR_HOST_2 "mirror-2.taloma.invalid"
#endif
#ifndef TALOMA_MIRROR_HOST_3
#define TALOMA_MIRROR_HOST_3 "mirror-3.taloma.invalid"
#endif
#ifndef TALOMA_MIRROR_BUCKET_2
#define TALOMA_MIRROR_BUCKET_2 "taloma-config"
#endif
#ifndef TALOMA_MIRROR_BUCKET_3
#define TALOMA_MIRROR_BUCKET_3 "taloma-config"
#endif

namespace taloma::core {
namespace {

constexpr const char* kMirrorPath = "/DeskTop-SingBox/app-config/20260831-app-config.json";

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

// Callers must hold env_mutex while they use the returned reference. The production values are
// built on the first call.
std::shared_ptr<const Environment>& env_slot() {
  static std::shared_ptr<const Environment> env = std::make_shared<const Environment>(production_environment());
  return env;
}

std::filesystem::path executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // The call with size 0 only reports the size needed; the second call fills the buffer.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  std::error_code ec;
  // Resolves symbolic links, which the reported path may contain, so that the bundle's real folder
  // is found.
  auto path = std::filesystem::canonical(buffer.data(), ec);
  return ec ? std::filesystem::path() : path;
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
#endif
}

std::string resource_dir_of(const std::filesystem::path& executable) {
  // Without this check an unknown executable would yield a relative path, resolved against the
  // current folder.
  if (executable.empty()) return {};
#if defined(__APPLE__)
  // X.app/Contents/MacOS/x leads to X.app/Contents/Resources.
  return (executable.parent_path().parent_path() / "Resources").string();
#else
  return (executable.parent_path() / "resources").string();
#endif
}

}  // namespace

Environment production_environment() {
  Environment env;
  // The second and third mirrors are storage buckets: the bucket's segment comes before the path.
  env.mirror_urls = {std::string("https://") + TALOMA_MIRROR_HOST_1 + kMirrorPath,
                     std::string("https://") + TALOMA_MIRROR_HOST_2 + "/" + TALOMA_MIRROR_BUCKET_2 + kMirrorPath,
                     std::string("https://") + TALOMA_MIRROR_HOST_3 + "/" + TALOMA_MIRROR_BUCKET_3 + kMirrorPath};
  env.resource_dir = resource_dir_of(executable_path());
  return env;
}

const Environment& environment() {
  std::lock_guard lock(env_mutex());
  // The slot only ever grows new values; callers keep the reference for the call's duration.
  static thread_local std::shared_ptr<const Environment> pinned;
  // The thread's own share keeps the set alive after the lock is released, even if another thread
  // replaces it. The returned reference is good until this thread calls environment() again.
  pinned = env_slot();
  return *pinned;
}

void set_environment(std::shared_ptr<const Environment> env) {
  std::lock_guard lock(env_mutex());
  env_slot() = env ? std::move(env) : std::make_shared<const Environment>(production_environment());
}

}  // namespace taloma::core
