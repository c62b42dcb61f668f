/*
 * Opens an X connection of its own, maps one plain window and counts the button presses sent to
 * it. Nothing is counted in the background: events wait in the connection's queue until presses()
 * drains them. If the display cannot be opened, dpy stays null and the object remains usable, with
 * ok() false.
 */
#include "click_target.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace parlavox::e2e {

struct ClickTarget::X {
  Display* dpy = nullptr;
  Window window = 0;
};

ClickTarget::ClickTarget(const std::string& display, int x, int y, int width, int height)
    : x_(std::make_unique<X>()) {
  x_->dpy = XOpenDisplay(display.c_str());
  if (!x_->dpy) return;
  Display* d = x_->dpy;
  int screen = DefaultScreen(d);
  x_->window = XCreateSimpleWindow(d, RootWindow(d, screen), x, y, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, BlackPixel(d, screen),
                                   WhitePixel(d, screen));
  // A place the user chose: the window manager keeps it there instead of placing it itself.
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = width;
  hints.height = height;
  XSetWMNormalHints(d, x_->window, &hints);
  XStoreName(d, x_->window, "click target");
  // The server reports presses to this client because of this mask.
  XSelectInput(d, x_->window, ButtonPressMask);
  XMapWindow(d, x_->window);
  XSync(d, False);
}

ClickTarget::~ClickTarget() {
  if (!x_->dpy) return;
  if (x_->window) XDestroyWindow(x_->dpy, x_->window);
  XCloseDisplay(x_->dpy);
}

bool ClickTarget::ok() const {
  return x_->dpy && x_->window;
}

unsigned long ClickTarget::id() const {
  return x_->window;
}

unsigned long ClickTarget::frame() {
  if (!ok()) return 0;
  Window w = x_->window;
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(x_->dpy, w, &root, &parent, &children, &n)) return w;
    // Xlib allocates a new list at each step up the tree, and the caller has to free it.
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

int ClickTarget::presses() {
  if (!ok()) return presses_;
  // The round trip brings in events the server has already sent, so XPending sees them.
  XSync(x_->dpy, False);
  while (XPending(x_->dpy) > 0) {
    XEvent e;
    XNextEvent(x_->dpy, &e);
    if (e.type == ButtonPress) ++presses_;
  }
  return presses_;
}

}  // namespace parlavox::e2e
