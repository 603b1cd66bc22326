#pragma once

// The stand-in engine for tests that need a running sing-box (fake_sing_box/README.md describes
// its commands, the "x-fake-sing-box" knobs and the state file).

#include <string>

namespace taloma::test {

// Absolute path of the fake-sing-box executable of this build.
std::string fake_sing_box_path();

}  // namespace taloma::test
