// The overlay's window calls on X11, through GDK: keep-above for the window level, sticky and
// skip-taskbar/pager hints for the collection behaviour, a raise without focus for the ordering,
// and the root window's current-desktop property plus GDK's monitor signals for the observer.
// It also keeps the window manager's frame taking the pointer only where the window does, so
// that click-through (an empty input shape) holds however the window is framed.
// Ours first: Xlib's macros (Always, None, ...) would clash with names in our headers.
#include "lib/logging.hpp"
#include "overlay_platform.hpp"
#include "stealth.hpp"
#include "x11_hints.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace parlavox::window {

namespace {

class X11Overlay final : public OverlayPlatform {
 public:
  explicit X11Overlay(GtkWindow* w) : window_(w) {}

  void set_sharing_type(int) override {
    // X11 has no way to keep a window's contents out of screen sharing or recording.
    log::debug(kLogTarget, "Parlavox: hidden from screen sharing is not available on X11 (wid={})",
               window_number());
  }

  void set_has_shadow(bool shadow) override {
    // Compositors that draw shadows read this property; frameless GTK windows draw none.
    GdkWindow* gw = gdk_window();
    if (!gw) return;
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    Atom prop = XInternAtom(dpy, "_COMPTON_SHADOW", False);
    unsigned long value = shadow ? 1 : 0;
    XChangeProperty(dpy, GDK_WINDOW_XID(gw), prop, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
  }

  void set_collection_behavior(std::uint64_t behavior) override {
    auto hints = hints_for_collection_behavior(behavior);
    if (hints.sticky) {
      gtk_window_stick(window_);
    } else {
      gtk_window_unstick(window_);
    }
    gtk_window_set_skip_taskbar_hint(window_, hints.skip_taskbar);
    gtk_window_set_skip_pager_hint(window_, hints.skip_pager);
  }

  std::uint32_t window_number() override {
    GdkWindow* gw = gdk_window();
    return gw ? static_cast<std::uint32_t>(GDK_WINDOW_XID(gw)) : 0;
  }

  void set_window_level(std::uint32_t, int level) override {
    gtk_window_set_keep_above(window_, keep_above_for_level(level));
  }

  void order_front_regardless() override {
    if (GdkWindow* gw = gdk_window()) gdk_window_raise(gw);
  }

  void observe_space_changes(std::function<void()> changed) override {
    auto* cb = new std::function<void()>(std::move(changed));  // lives as long as the process
    GdkScreen* screen = gtk_window_get_screen(window_);
    g_signal_connect_swapped(screen, "monitors-changed", G_CALLBACK(&X11Overlay::call), cb);
    g_signal_connect_swapped(screen, "size-changed", G_CALLBACK(&X11Overlay::call), cb);
    GdkWindow* root = gdk_screen_get_root_window(screen);
    gdk_window_set_events(
        root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, &X11Overlay::root_filter, cb);
    // A window manager forgets keep-above and sticky when a window is unmapped (hidden), where
    // macOS keeps a window's level and behaviour: put them back each time it is shown.
    g_signal_connect_swapped(window_, "map-event", G_CALLBACK(&X11Overlay::call_on_map), cb);
    follow_input_shape();
  }

 private:
  GdkWindow* gdk_window() { return gtk_widget_get_window(GTK_WIDGET(window_)); }

  static void call(std::function<void()>* cb) { (*cb)(); }
  static gboolean call_on_map(std::function<void()>* cb) {
    (*cb)();
    return FALSE;
  }

  // The window's input shape, followed by its frame: every change of it is copied onto the
  // frame, and each time the window is shown the shape is set again, because a window manager
  // builds a new frame on every map and gives it the whole area, so that clicks would no longer
  // pass through it. Setting the shape again also tells managers that copy it themselves.
  void follow_input_shape() {
    GdkWindow* gw = gdk_window();
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    XShapeSelectInput(dpy, GDK_WINDOW_XID(gw), ShapeNotifyMask);
    gdk_window_add_filter(gw, &X11Overlay::shape_filter, nullptr);
    g_signal_connect(window_, "map-event", G_CALLBACK(&X11Overlay::set_input_shape_again), nullptr);
  }

  static bool input_shape_is_empty(Display* dpy, ::Window xid) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy, xid, ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    return count == 0;
  }

  static gboolean set_input_shape_again(GtkWidget* widget, GdkEvent*, gpointer) {
    GdkWindow* gw = gtk_widget_get_window(widget);
    if (!gw || !input_shape_is_empty(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw))) return FALSE;
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(widget, empty);
    cairo_region_destroy(empty);
    return FALSE;
  }

  static GdkFilterReturn shape_filter(GdkXEvent* xevent, GdkEvent*, gpointer) {
    auto* ev = static_cast<XEvent*>(xevent);
    int shape_event = 0, shape_error = 0;
    if (!XShapeQueryExtension(ev->xany.display, &shape_event, &shape_error) ||
        ev->type != shape_event) {
      return GDK_FILTER_CONTINUE;
    }
    auto* shape = reinterpret_cast<XShapeEvent*>(ev);
    if (shape->kind == ShapeInput) copy_input_shape_to_frames(shape->display, shape->window);
    return GDK_FILTER_CONTINUE;
  }

  // Every ancestor below the root is the window manager's frame (or part of it).
  static void copy_input_shape_to_frames(Display* dpy, ::Window xid) {
    bool empty = input_shape_is_empty(dpy, xid);
    // The manager may destroy a frame at any moment (on hide): its errors are not ours.
    GdkDisplay* display = gdk_x11_lookup_xdisplay(dpy);
    gdk_x11_display_error_trap_push(display);
    for (::Window w = xid;;) {
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) break;
      if (children) XFree(children);
      if (parent == 0 || parent == root) break;
      if (empty) {
        XShapeCombineRectangles(dpy, parent, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
      } else {
        XShapeCombineMask(dpy, parent, ShapeInput, 0, 0, 0, ShapeSet);  // the default: all of it
      }
      w = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  static GdkFilterReturn root_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type == PropertyNotify) {
      static Atom current_desktop =
          XInternAtom(ev->xproperty.display, "_NET_CURRENT_DESKTOP", False);
      if (ev->xproperty.atom == current_desktop) (*static_cast<std::function<void()>*>(data))();
    }
    return GDK_FILTER_CONTINUE;
  }

  GtkWindow* window_;
};

}  // namespace

fw::Result<std::shared_ptr<OverlayPlatform>> overlay_platform(fw::Window& window) {
  auto native = window.native_window();
  if (!native) return native.error();
  auto* w = static_cast<GtkWindow*>(native.value().handle);
  if (!w || !GDK_IS_X11_WINDOW(gtk_widget_get_window(GTK_WIDGET(w)))) {
    return fw::Error("the window has no X11 window");
  }
  return std::shared_ptr<OverlayPlatform>(std::make_shared<X11Overlay>(w));
}

}  // namespace parlavox::window
