// A plain X window of its own on the test's display that counts the button presses it receives:
// the application a click-through overlay must let the mouse reach.
#pragma once

#include <memory>
#include <string>

namespace parlavox::e2e {

class ClickTarget {
 public:
  // A window of `width` by `height` at (x, y) on `display` (":N"), mapped when this returns.
  ClickTarget(const std::string& display, int x, int y, int width, int height);
  ~ClickTarget();
  bool ok() const;
  unsigned long id() const;
  // The window manager's frame around it (its ancestor just below the root), or the window
  // itself when it has none: what the pointer is reported over.
  unsigned long frame();
  // Button presses received so far.
  int presses();

 private:
  struct X;
  std::unique_ptr<X> x_;
  int presses_ = 0;
};

}  // namespace parlavox::e2e
