#pragma once

// The X side of a person at the keyboard and mouse of an X display, through XTest: finds a
// window by its title, clicks and types into it. Main thread of the test only.

#include <optional>
#include <string>

namespace taloma::e2e {

class XPerson {
 public:
  explicit XPerson(const std::string& display);
  ~XPerson();
  XPerson(const XPerson&) = delete;
  XPerson& operator=(const XPerson&) = delete;

  bool connected() const { return display_ != nullptr; }

  struct Window {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
  };
  // The first viewable window titled `title`, in root coordinates.
  std::optional<Window> find_window(const std::string& title);

  enum class Key { Tab, Return };
  void click(int x, int y);
  void press(Key key);
  // Ctrl+A.
  void select_all();
  // Printable ASCII only (a US keyboard map, as Xvfb has).
  void type(const std::string& text);

 private:
  void* display_;
};

}  // namespace taloma::e2e
