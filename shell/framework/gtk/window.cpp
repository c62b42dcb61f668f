// Windows on GTK: a top-level GtkWindow holding one WebKit web view, created from its settings.
#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "backend.hpp"
#include "framework/bridge.hpp"
#include "framework/capability.hpp"
#include "framework/load_policy.hpp"
#include "lib/logging.hpp"
#include "main_thread.hpp"

namespace fw::gtk {

namespace {

// Every operation runs on the loop's thread; called there, it runs at once.
Result<void> on_main(std::function<Result<void>()> fn) {
  auto r = MainThread::call<std::monostate>([&]() -> Result<std::monostate> {
    auto inner = fn();
    if (!inner) return inner.error();
    return std::monostate{};
  });
  if (!r) return r.error();
  return ok();
}

void set_transparent(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
}

void set_icon(GtkWindow* window, const Context& c) {
  auto n = c.default_window_icon_size;
  if (c.default_window_icon_rgba.size() != std::size_t{n} * n * 4) return;
  GBytes* bytes =
      g_bytes_new_static(c.default_window_icon_rgba.data(), c.default_window_icon_rgba.size());
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(n),
                                static_cast<int>(n), static_cast<int>(n * 4));
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  g_bytes_unref(bytes);
}

// For log lines: where an address points, without its path or query, which may carry data.
std::string where(std::string_view url) {
  if (auto u = parse_url(url)) return u->origin();
  return std::string(url.substr(0, url.find(':'))) + ":";
}

// The user scripts go only to documents of the application's own origins. The patterns cannot
// name a port; the shell checks the exact origin of every call itself.
std::vector<std::string> own_patterns(const Context& c) {
  std::vector<std::string> patterns;
  for (const auto& origin : local_origins(c)) {
    auto u = parse_url(origin);
    if (u) patterns.push_back(u->scheme + "://" + u->host + "/*");
  }
  return patterns;
}

void add_script(WebKitUserContentManager* content, std::string_view source, const char* world,
                const std::vector<std::string>& allow) {
  std::vector<const char*> allow_list;
  for (const auto& p : allow) allow_list.push_back(p.c_str());
  allow_list.push_back(nullptr);
  std::string text(source);
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               allow_list.data(), nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(),
                                     nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

Result<std::shared_ptr<WebWindow>> WebWindow::create(GtkApp& app, const WindowConfig& c) {
  std::shared_ptr<WebWindow> self(new WebWindow(app, c.label));
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!widget) return Error("cannot create window " + c.label);
  auto* win = GTK_WINDOW(widget);
  self->window_ = win;
  g_object_ref_sink(widget);

  gtk_window_set_title(win, c.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(c.width), static_cast<int>(c.height));
  if (c.min_width || c.min_height) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(c.min_width.value_or(0));
    g.min_height = static_cast<int>(c.min_height.value_or(0));
    gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, c.resizable);
  gtk_window_set_decorated(win, c.decorations);
  gtk_window_set_deletable(win, c.closable);
  gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
  // Not focused when it appears; a click into it later still focuses it.
  gtk_window_set_focus_on_map(win, c.focus);
  gtk_window_set_accept_focus(win, c.focusable);
  gtk_window_set_keep_above(win, c.always_on_top);
  gtk_window_set_keep_below(win, c.always_on_bottom);
  if (c.visible_on_all_workspaces) gtk_window_stick(win);
  if (c.maximized) gtk_window_maximize(win);
  if (c.fullscreen) gtk_window_fullscreen(win);
  if (c.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (c.x && c.y) gtk_window_move(win, static_cast<int>(*c.x), static_cast<int>(*c.y));
  if (c.transparent) set_transparent(widget);
  set_icon(win, app.context());

  // The handler lives in the bridge's own script world: no page script, of this document or of
  // any frame in it, can post to it except through the relay.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string world(bridge::kWorldName);
  auto allow = own_patterns(app.context());
  add_script(content, bridge::init_script(), nullptr, allow);
  add_script(content, bridge::relay_script(), world.c_str(), allow);
  std::string signal =
      std::string("script-message-with-reply-received::") + std::string(bridge::kHandlerName);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&WebWindow::on_message), self.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(bridge::kHandlerName).c_str(), world.c_str());
  add_script(content, guard_script(), world.c_str(), allow);
  const std::string refusals(kRefusalHandler);
  g_signal_connect(content, ("script-message-received::" + refusals).c_str(),
                   G_CALLBACK(&WebWindow::on_refusal), self.get());
  webkit_user_content_manager_register_script_message_handler_in_world(content, refusals.c_str(),
                                                                       world.c_str());

  self->view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  if (c.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(self->view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(self->view_));
  g_signal_connect(self->view_, "button-press-event", G_CALLBACK(&WebWindow::on_button_press),
                   self.get());
  g_signal_connect(self->view_, "context-menu", G_CALLBACK(&WebWindow::on_context_menu),
                   self.get());
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(&WebWindow::on_focus), self.get());
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(&WebWindow::on_focus), self.get());
  g_signal_connect(widget, "delete-event", G_CALLBACK(&WebWindow::on_delete), self.get());
  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy),
                   self.get());
  g_signal_connect(self->view_, "create", G_CALLBACK(&WebWindow::on_create), self.get());
  g_signal_connect(self->view_, "run-color-chooser", G_CALLBACK(&WebWindow::on_color_chooser),
                   self.get());
  // A link or file dropped on the overlay would load in it: the view takes no drops at all.
  gtk_drag_dest_unset(GTK_WIDGET(self->view_));

  self->load_page(page_url(app.context(), c));
  if (c.visible) {
    gtk_widget_show_all(widget);
  } else {
    gtk_widget_realize(widget);
  }
  return self;
}

WebWindow::~WebWindow() {
  if (window_) {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
}

namespace {

struct PendingLoad {
  std::weak_ptr<WebWindow> window;
  std::string url;
  std::string store;
};

}  // namespace

void WebWindow::load_page(std::string url) {
  // Nothing loads before the content filter is in place: WebKit compiles it into a store of its
  // own (a private folder, removed once the filter is in memory), then the page loads.
  GError* err = nullptr;
  gchar* dir = g_dir_make_tmp("parlavox-filter-XXXXXX", &err);
  if (!dir) {
    parlavox::log::error(
        "parlavox_lib", "the page of window {} is not loaded: no folder for its content filter: {}",
        label_, err->message);
    g_error_free(err);
    return;
  }
  auto* pending = new PendingLoad{weak_from_this(), std::move(url), dir};
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir);
  g_free(dir);
  std::string rules = content_filter_rules(app_.context());
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store, "page", source, nullptr, &WebWindow::on_filter_saved,
                                        pending);
  g_bytes_unref(source);
  g_object_unref(store);  // the save holds it until it ends
}

void WebWindow::on_filter_saved(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingLoad> pending(static_cast<PendingLoad*>(data));
  GError* err = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &err);
  std::error_code ec;
  std::filesystem::remove_all(pending->store, ec);
  auto w = pending->window.lock();
  if (!filter) {
    // Without its filter the page would load whatever an answer names: it stays unloaded.
    parlavox::log::error(
        "parlavox_lib",
        "the page of window {} is not loaded: its content filter did not compile: {}",
        w ? w->label_ : "?", err->message);
    g_error_free(err);
    return;
  }
  if (w) {
    webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(w->view_),
                                           filter);
    webkit_web_view_load_uri(w->view_, pending->url.c_str());
  }
  webkit_user_content_filter_unref(filter);
}

void WebWindow::on_refusal(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string message = text ? text : "";
  g_free(text);
  auto space = message.find(' ');
  if (space == std::string::npos) return;
  std::string_view kind = std::string_view(message).substr(0, space);
  std::string_view url = std::string_view(message).substr(space + 1);
  if (kind == "link") {
    parlavox::log::debug("parlavox_lib", "stopped a link of window {} to {}", w->label_,
                         where(url));
    return;
  }
  if (kind == "chooser") {
    parlavox::log::debug("parlavox_lib", "refused a file chooser of window {}", w->label_);
    return;
  }
  // An element may fail for other reasons (a missing file of the page's own): only refusals count.
  if (may_load(w->app_.context(), url)) return;
  parlavox::log::debug("parlavox_lib", "refused a load of window {} from {}", w->label_,
                       where(url));
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->app_.invoke_from_page(w->shared_from_this(), value, reply);
  return TRUE;
}

gboolean WebWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    w->press_button_ = event->button;
    w->press_x_ = static_cast<gint>(event->x_root);
    w->press_y_ = static_cast<gint>(event->y_root);
    w->press_time_ = event->time;
  }
  return FALSE;  // the page gets the press as usual
}

gboolean WebWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  (void)w->app_.emit_to(w->label_, event->in ? "parlavox://focus" : "parlavox://blur", "null");
  return FALSE;
}

gboolean WebWindow::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent* event,
                                    WebKitHitTestResult*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->app_.popup_menu(*w, event);
  return TRUE;  // the application menu in place of the web view's own
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->app_.window_closed(w->label_);
  return FALSE;  // GTK destroys the window; our handle goes after this signal
}

GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self) {
  // window.open asks for a view of its own without a new-window decision first.
  parlavox::log::debug("parlavox_lib", "refused a new window from window {}",
                       static_cast<WebWindow*>(self)->label_);
  return nullptr;
}

gboolean WebWindow::on_color_chooser(WebKitWebView*, WebKitColorChooserRequest* request,
                                     gpointer self) {
  // The page has no colour input of its own: one that asks came with an answer, and its dialog
  // would open over the overlay.
  webkit_color_chooser_request_cancel(request);
  parlavox::log::debug("parlavox_lib", "refused a colour chooser of window {}",
                       static_cast<WebWindow*>(self)->label_);
  return TRUE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // WebKit asks for every frame alike. The window shows the page the shell loads, once: after
      // that no frame goes anywhere, not even to another address of the page, which would start
      // it afresh and lose what it shows.
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string_view url = uri ? uri : "";
      bool local = is_local_url(w->app_.context(), url);
      if (local && !w->page_shown_) {
        w->page_shown_ = true;
        return FALSE;  // WebKit goes ahead
      }
      // The development server reloads its page when a source changes.
      if (local && w->app_.context().dev_server &&
          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD) {
        return FALSE;
      }
      parlavox::log::debug("parlavox_lib", "refused navigation of window {} to {}", w->label_,
                           where(url));
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // No second window, and nothing handed to another program: the page opens links only
      // through the shell's own command.
      parlavox::log::debug("parlavox_lib", "refused a new window from window {}", w->label_);
      break;
    default:
      return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

bool WebWindow::start_dragging() {
  if (press_button_ == 0) return false;
  gtk_window_begin_move_drag(window_, static_cast<gint>(press_button_), press_x_, press_y_,
                             press_time_);
  press_button_ = 0;
  return true;
}

std::string WebWindow::current_url() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

void WebWindow::evaluate(const std::string& script) {
  // Events are for the application's own page only.
  if (!is_local_url(app_.context(), current_url())) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

Result<void> WebWindow::show() {
  return on_main([this]() -> Result<void> {
    // The window manager places a window anew when it is mapped again: keep its place.
    if (hidden_at_) gtk_window_move(window_, hidden_at_->x, hidden_at_->y);
    hidden_at_.reset();
    gtk_widget_show(GTK_WIDGET(window_));
    return ok();
  });
}

Result<void> WebWindow::hide() {
  return on_main([this]() -> Result<void> {
    if (gtk_widget_get_visible(GTK_WIDGET(window_))) {
      PhysicalPosition p;
      gtk_window_get_position(window_, &p.x, &p.y);
      hidden_at_ = p;
    }
    gtk_widget_hide(GTK_WIDGET(window_));
    return ok();
  });
}

Result<void> WebWindow::set_focus() {
  return on_main([this]() -> Result<void> {
    gtk_window_present(window_);
    return ok();
  });
}

Result<void> WebWindow::minimize() {
  return on_main([this]() -> Result<void> {
    gtk_window_iconify(window_);
    return ok();
  });
}

Result<void> WebWindow::set_ignore_cursor_events(bool ignore) {
  return on_main([this, ignore]() -> Result<void> {
    if (!gtk_widget_get_realized(GTK_WIDGET(window_))) return Error("the window is not realized");
    // An empty input shape lets every pointer event through to what lies below.
    if (ignore) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nullptr);
    }
    return ok();
  });
}

Result<void> WebWindow::set_size(LogicalSize size) {
  return on_main([this, size]() -> Result<void> {
    // Below its configured minimum the window keeps the minimum: GTK holds every resize to the
    // window's size hints, but takes no size below 1 by 1 (nor above what X allows).
    auto pixels = [](double v) { return static_cast<int>(std::clamp(std::lround(v), 1L, 32767L)); };
    gtk_window_resize(window_, pixels(size.width), pixels(size.height));
    return ok();
  });
}

Result<PhysicalSize> WebWindow::outer_size() {
  return MainThread::call<PhysicalSize>([this]() -> Result<PhysicalSize> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return Error("the window is not realized");
    // The window's own size is known at once; the frame's only once the window manager has
    // taken the window in, and until then it may be smaller than the window.
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    if (frame.width >= w && frame.height >= h) {
      w = frame.width;
      h = frame.height;
    }
    int scale = gdk_window_get_scale_factor(gw);
    return PhysicalSize{w * scale, h * scale};
  });
}

Result<void> WebWindow::set_position(PhysicalPosition p) {
  return on_main([this, p]() -> Result<void> {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    gtk_window_move(window_, p.x / scale, p.y / scale);
    return ok();
  });
}

Result<std::optional<Monitor>> WebWindow::current_monitor() {
  return MainThread::call<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return Error("the window is not realized");
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
    if (!m) return std::optional<Monitor>();
    GdkRectangle geo;
    gdk_monitor_get_geometry(m, &geo);
    int scale = gdk_monitor_get_scale_factor(m);
    Monitor mon;
    if (const char* model = gdk_monitor_get_model(m)) mon.name = model;
    mon.size = {geo.width * scale, geo.height * scale};
    mon.position = {geo.x * scale, geo.y * scale};
    mon.scale_factor = scale;
    return std::optional<Monitor>(mon);
  });
}

Result<NativeWindow> WebWindow::native_window() {
  return NativeWindow{window_};
}

}  // namespace fw::gtk
