// The GTK 3 / WebKitGTK 4.1 backend's own types, shared by its files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace fw::gtk {

class GtkApp;

// A top-level window holding one web view that shows a page of the embedded files.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  static Result<std::shared_ptr<WebWindow>> create(GtkApp& app, const WindowConfig& config);
  ~WebWindow() override;

  const std::string& label() const override { return label_; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> minimize() override;
  Result<void> set_ignore_cursor_events(bool ignore) override;
  Result<void> set_size(LogicalSize size) override;
  Result<PhysicalSize> outer_size() override;
  Result<void> set_position(PhysicalPosition position) override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<NativeWindow> native_window() override;

  // Main thread only.
  void evaluate(const std::string& script);
  // The address of the document the web view shows (or is about to show); empty before any.
  std::string current_url() const;
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  bool start_dragging();

 private:
  WebWindow(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}
  void load_page(std::string url);
  static void on_filter_saved(GObject* store, GAsyncResult* result, gpointer pending);
  static void on_refusal(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent* event,
                                  WebKitHitTestResult*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_color_chooser(WebKitWebView*, WebKitColorChooserRequest* request,
                                   gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  GtkApp& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The last primary-button press, for dragging the window from the page.
  guint press_button_ = 0;
  gint press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
  // The shell's own load of the page has begun; every later navigation is refused.
  bool page_shown_ = false;
  // Where the window stood when it was hidden (logical pixels).
  std::optional<PhysicalPosition> hidden_at_;
};

class KeybinderShortcuts final : public GlobalShortcuts {
 public:
  explicit KeybinderShortcuts(App& app) : app_(app) {}
  Result<void> register_shortcut(const Shortcut& s, ShortcutHandler handler) override;

 private:
  App& app_;
};

class GtkApp final : public App, public Application {
 public:
  GtkApp(Context context, const Builder& builder, bool shell_open);

  // App
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<void> emit(std::string_view event, std::string payload_json) override;
  void exit(int code) override;
  void restart() override;
  StateRegistry& state() override { return state_; }
  Runtime& runtime() override { return runtime_; }
  GlobalShortcuts& global_shortcut() override { return shortcuts_; }
  Result<void> set_menu(Menu menu) override;
  void on_menu_event(MenuHandler handler) override;
  Result<std::filesystem::path> resource_dir() override;
  Result<std::filesystem::path> home_dir() override;

  // Application
  App& handle() override { return *this; }
  [[noreturn]] void run(RunHandler handler) override;

  // For the backend's windows (main thread).
  const Context& context() const { return context_; }
  void invoke_from_page(const std::shared_ptr<WebWindow>& window, JSCValue* message,
                        WebKitScriptMessageReply* reply);
  void window_closed(const std::string& label);
  void popup_menu(WebWindow& window, GdkEvent* event);
  Result<void> emit_to(std::string_view label, std::string_view event, const std::string& payload);

 private:
  // A framework command from a page: its answer as reply JSON.
  std::string framework_command(WebWindow& window, const std::string& cmd,
                                const std::string& args_json);
  void request_exit(int code);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

  Context context_;
  InvokeHandler invoke_;
  SetupHook setup_;
  bool shell_open_ = false;
  StateRegistry state_;
  ThreadRuntime runtime_;
  KeybinderShortcuts shortcuts_;
  RunHandler run_handler_;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
  std::mutex menu_m_;
  std::optional<Menu> menu_;
  MenuHandler menu_handler_;
  bool exiting_ = false;
  bool restart_ = false;
  int exit_code_ = 0;
};

}  // namespace fw::gtk
