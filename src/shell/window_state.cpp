/*
 * Keeps window geometry across runs in a JSON file, through a plugin driven by the shell's
 * callbacks. Building the application fixes the path and loads the file into a map keyed by label;
 * creating a window applies its entry. Move and resize events update only the map, while a close
 * request and the exit also write it to disk. A mutex guards the map, and problems with the file
 * are logged without stopping the application.
 */
#include "shell/window_state.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "platform/user_folders.hpp"
#include "shell/window.hpp"

namespace fs = std::filesystem;

namespace taloma::shell {

namespace {

const std::string& target() {
  static const std::string t = log::module_target("shell");
  return t;
}

// The Replace step leaves the switch for the final return, so a step without a case of its own
// would get that message too.
std::string save_failure(const fs::path& path, const core::AtomicWriteError& e) {
  switch (e.step) {
    case core::AtomicWriteError::Step::Folder:
      return fmt::format("failed to create {}: {}", path.parent_path().string(), e.reason());
    case core::AtomicWriteError::Step::Write:
      return fmt::format("failed to write {}: {}", path.string(), e.reason());
    case core::AtomicWriteError::Step::Replace:
      break;
  }
  return fmt::format("failed to replace {}: {}", path.string(), e.reason());
}

// Sizes and positions are in physical pixels. Without has_geometry an entry is neither restored
// nor written to the file, whatever its maximized flag says.
struct SavedWindow {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool maximized = false;
  bool has_geometry = false;
};

class WindowStatePlugin final : public Plugin {
 public:
  WindowStatePlugin(std::shared_ptr<const platform::UserFolders> folders, WindowStateConfig c)
      : folders_(std::move(folders)), config_(std::move(c)) {}
  std::string name() const override { return "window-state"; }

  // Has to run before the other callbacks, since it sets the path save() writes to. It reports
  // success even when nothing could be loaded.
  Status on_build(const AppHandle& app) override {
    path_ = folders_->app_config_dir(app.identifier()) / config_.filename;
    load();
    return {};
  }

  void on_window_created(const Window& w) override {
    if (denied(w.label())) return;
    SavedWindow s;
    {
      // The entry is copied out so that the mutex is free during the window calls below: should
      // one of them raise a Resized or Moved event at once, record() would lock the same
      // non-recursive mutex.
      std::lock_guard lock(mutex_);
      auto it = saved_.find(w.label());
      if (it == saved_.end() || !it->second.has_geometry) return;
      s = it->second;
    }
    auto scale = w.scale_factor();
    // The saved size is physical but set_size takes a logical one: a width of 1600 at scale 2 is
    // set as 800. An unknown or zero scale counts as 1, which also avoids a division by zero.
    const double f = (scale && *scale > 0) ? *scale : 1.0;
    (void)w.set_size(LogicalSize{s.width / f, s.height / f});
    // If the monitor the window was on is no longer there, the position is left as created, so the
    // window does not open out of sight.
    if (on_some_monitor(w.app(), s)) (void)w.set_position(PhysicalPosition{s.x, s.y});
    // Comes last, so that the normal size and position are set before the window is maximized.
    if (s.maximized) (void)w.maximize();
  }

  void on_window_event(const Window& w, const WindowEvent& e) override {
    if (denied(w.label())) return;
    switch (e.kind) {
      case WindowEvent::Kind::Moved:
      case WindowEvent::Kind::Resized:
        record(w);
        break;
      // The window still exists at this point and can be queried, which is no longer so at
      // Destroyed.
      case WindowEvent::Kind::CloseRequested:
        record(w);
        save();
        break;
      default:
        break;
    }
  }

  void on_exit(const AppHandle& app) override {
    for (const auto& w : app.windows()) {
      if (!denied(w.label())) record(w);
    }
    save();
  }

 private:
  bool denied(const std::string& label) const {
    return std::find(config_.denylist.begin(), config_.denylist.end(), label) != config_.denylist.end();
  }

  // True when window and monitor overlap on both axes; touching edges do not count. On a monitor
  // from 0 to 1920, a window at x = -700 with width 800 ends at 100 and overlaps, while one at x =
  // 1920 does not. The sums are 64-bit because a 32-bit position plus a size could overflow.
  static bool on_some_monitor(const AppHandle& app, const SavedWindow& s) {
    for (const auto& m : app.available_monitors()) {
      const auto& r = m.size;
      const std::int64_t left = m.position.x, top = m.position.y;
      const std::int64_t right = left + r.width, bottom = top + r.height;
      if (s.x < right && s.x + static_cast<std::int64_t>(s.width) > left && s.y < bottom &&
          s.y + static_cast<std::int64_t>(s.height) > top) {
        return true;
      }
    }
    return false;
  }

  // Geometry is kept from the last moment the window was neither maximized nor minimized, so
  // that a maximized window comes back to its normal size when unmaximized.
  void record(const Window& w) {
    auto maximized = w.is_maximized();
    auto minimized = w.is_minimized();
    if (!maximized || !minimized) return;
    std::lock_guard lock(mutex_);
    auto& s = saved_[w.label()];
    // A minimized window changes nothing, so the maximized flag from before stays as well.
    if (*minimized) return;
    s.maximized = *maximized;
    if (*maximized) return;
    auto size = w.inner_size();
    auto pos = w.outer_position();
    // Both answers are needed before any field is written, so a size is never paired with a
    // position from another moment.
    if (!size || !pos) return;
    s.width = size->width;
    s.height = size->height;
    s.x = pos->x;
    s.y = pos->y;
    s.has_geometry = true;
  }

  // A missing file, as on a first run, is passed over silently; one that does not hold a JSON
  // object is logged and ignored.
  void load() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = core::read_json(ss.str(), core::kJsonStoredMaxBytes);
    nlohmann::json j = parsed ? std::move(*parsed) : nlohmann::json();
    if (!j.is_object()) {
      log::warn(target(), "[shell] ignoring unreadable window state {}", path_.string());
      return;
    }
    std::lock_guard lock(mutex_);
    for (const auto& [label, v] : j.items()) {
      if (!v.is_object()) continue;
      SavedWindow s;
      // A missing key or a wrong type throws, and the catch drops just that label; the other
      // windows are still loaded.
      try {
        s.width = v.at("width").get<std::uint32_t>();
        s.height = v.at("height").get<std::uint32_t>();
        s.x = v.at("x").get<std::int32_t>();
        s.y = v.at("y").get<std::int32_t>();
        s.maximized = v.value("maximized", false);
        s.has_geometry = s.width > 0 && s.height > 0;
      } catch (const nlohmann::json::exception&) {
        continue;
      }
      saved_[label] = s;
    }
  }

  // Writes the whole map, so entries loaded for windows that were not opened in this run are kept
  // in the file.
  void save() {
    nlohmann::json j = nlohmann::json::object();
    {
      std::lock_guard lock(mutex_);
      for (const auto& [label, s] : saved_) {
        if (!s.has_geometry) continue;
        j[label] = {{"width", s.width}, {"height", s.height}, {"x", s.x}, {"y", s.y}, {"maximized", s.maximized}};
      }
    }
    // Runs after the mutex is released, so disk access does not hold up record().
    if (auto st = core::write_file_atomically(path_, j.dump(), {.mode = 0644, .create_parents = true}); !st) {
      log::warn(target(), "[shell] failed to save window state: {}", save_failure(path_, st.error()));
    }
  }

  std::shared_ptr<const platform::UserFolders> folders_;
  WindowStateConfig config_;
  fs::path path_;
  std::mutex mutex_;
  std::map<std::string, SavedWindow> saved_;
};

}  // namespace

// The folders pointer must not be null, as on_build dereferences it.
std::shared_ptr<Plugin> window_state_plugin(std::shared_ptr<const platform::UserFolders> folders,
                                            WindowStateConfig config) {
  return std::make_shared<WindowStatePlugin>(std::move(folders), std::move(config));
}

}  // namespace taloma::shell
