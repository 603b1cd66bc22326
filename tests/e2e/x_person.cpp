/*
 * Plays a user on an X display: it searches the window tree for a mapped window by title and
 * injects mouse and key events through XTest. find_window gives root coordinates, which is what
 * click takes, so the two combine directly. Each click or key tap ends in settle. The methods hand
 * display_ straight to Xlib, so connected() must be true before they are called.
 */
#include "e2e/x_person.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

namespace taloma::e2e {
namespace {

Display* as_display(void* d) { return static_cast<Display*>(d); }

// Lets the application take one event before the next, as a person's pace would.
void settle(Display* d) {
  // Flushes the requests and waits until the server has handled them; False keeps events already
  // queued on this connection.
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

void tap(Display* d, KeySym sym, bool shift, bool control) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  const KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
  const KeyCode control_code = XKeysymToKeycode(d, XK_Control_L);
  // Modifiers go down before the key and up after it, so both key events happen while they are
  // held.
  if (shift) XTestFakeKeyEvent(d, shift_code, True, 0);
  if (control) XTestFakeKeyEvent(d, control_code, True, 0);
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  if (control) XTestFakeKeyEvent(d, control_code, False, 0);
  if (shift) XTestFakeKeyEvent(d, shift_code, False, 0);
  settle(d);
}

void walk(Display* d, ::Window window, const std::string& title, std::optional<XPerson::Window>& found) {
  // found is both the result and the stop signal: once set, the remaining siblings at each level
  // return at once.
  if (found) return;
  char* name = nullptr;
  if (XFetchName(d, window, &name) && name != nullptr) {
    const bool wanted = title == name;
    XFree(name);
    XWindowAttributes attributes;
    if (wanted && XGetWindowAttributes(d, window, &attributes) && attributes.map_state == IsViewable) {
      ::Window child;
      XPerson::Window w;
      // The attributes' position is relative to the parent, which may be a window manager's frame,
      // so the window's corner (0, 0) is translated to the root instead.
      XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &w.x, &w.y, &child);
      w.width = static_cast<unsigned>(attributes.width);
      w.height = static_cast<unsigned>(attributes.height);
      found = w;
      return;
    }
  }
  ::Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, window, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) walk(d, children[i], title, found);
  if (children) XFree(children);
}

}  // namespace

XPerson::XPerson(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XPerson::~XPerson() {
  if (display_) XCloseDisplay(as_display(display_));
}

std::optional<XPerson::Window> XPerson::find_window(const std::string& title) {
  std::optional<Window> found;
  walk(as_display(display_), DefaultRootWindow(as_display(display_)), title, found);
  return found;
}

void XPerson::click(int x, int y) {
  Display* d = as_display(display_);
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  settle(d);
}

void XPerson::press(Key key) { tap(as_display(display_), key == Key::Tab ? XK_Tab : XK_Return, false, false); }

void XPerson::select_all() { tap(as_display(display_), XK_a, false, true); }

void XPerson::type(const std::string& text) {
  Display* d = as_display(display_);
  for (const char c : text) {
    // Printable ASCII keysyms are the character codes; one on the key's second level takes Shift.
    const auto sym = static_cast<KeySym>(static_cast<unsigned char>(c));
    const KeyCode code = XKeysymToKeycode(d, sym);
    // For 'A' the key's first level is 'a', which differs, so Shift is held; for 'a' they match
    // and it is not.
    tap(d, sym, XkbKeycodeToKeysym(d, code, 0, 0) != sym, false);
  }
}

}  // namespace taloma::e2e
