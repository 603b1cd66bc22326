#pragma once

// The throwaway home of `scripts/run --demo`: HOME, every XDG folder and TMPDIR in a fresh
// "taloma-demo-XXXXXX" of the temporary folder, with GNOME's settings in a keyfile there, so the
// machine's own proxy settings and data are never touched.

#include <filesystem>
#include <string>

namespace taloma::e2e {

struct DemoHome {
  std::filesystem::path root;

  // Makes the folders; false with `why` when it cannot.
  bool make(std::string& why);
  // Points this process's environment (and so every child's) into the home: HOME, XDG_CONFIG_HOME,
  // XDG_CACHE_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR, TMPDIR, GSETTINGS_BACKEND=keyfile
  // and the engine's control interface on a free loopback port. The desktop stays reachable: its
  // session bus (the tray's), its Wayland socket and its X authority are found through the old
  // runtime folder and HOME first.
  void enter() const;

  std::filesystem::path data_dir() const { return root / "Library" / "Application Support" / "com.taloma.desktop"; }
  // The stand-in engine's state file (the "state_file" knob the launcher gives it).
  std::filesystem::path engine_state() const { return root / "engine-state.json"; }
};

}  // namespace taloma::e2e
