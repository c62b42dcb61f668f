// The application on GTK: build, the event loop with its run events, exit and restart, the
// application URL scheme, and the page's calls into native code.
#include <glib-unix.h>
#include <keybinder.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "backend.hpp"
#include "framework/assets.hpp"
#include "framework/bridge.hpp"
#include "framework/capability.hpp"
#include "framework/load_policy.hpp"
#include "framework/process.hpp"
#include "lib/logging.hpp"
#include "main_thread.hpp"
#include "parlavox/app_origin.hpp"

extern char** environ;

namespace fw {

namespace json = boost::json;

Result<std::unique_ptr<Application>> Builder::build(Context context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error("failed to initialize GTK: cannot open the display");
  }
  gtk::MainThread::init();
  bool shell_open = false;
  if (has_shell()) {
    boost::system::error_code ec;
    json::value plugins = json::parse(context.plugins_json, ec);
    if (ec) return Error("invalid plugin settings: " + ec.message());
    if (const auto* shell =
            plugins.is_object() ? plugins.as_object().if_contains("shell") : nullptr) {
      if (const auto* open =
              shell->is_object() ? shell->as_object().if_contains("open") : nullptr) {
        shell_open = open->is_bool() && open->get_bool();
      }
    }
  }
  if (has_global_shortcut()) keybinder_init();
  return std::unique_ptr<Application>(
      std::make_unique<gtk::GtkApp>(std::move(context), *this, shell_open));
}

namespace gtk {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
  std::fflush(stderr);
  std::abort();
}

// One answer per call, delivered on the main thread; a call never answered (the process
// restarts) just lets its reply go.
class PageResolver final : public InvokeResolver {
 public:
  PageResolver(JSCContext* ctx, WebKitScriptMessageReply* reply)
      : ctx_(JSC_CONTEXT(g_object_ref(ctx))), reply_(webkit_script_message_reply_ref(reply)) {}
  ~PageResolver() override {
    auto* ctx = ctx_;
    auto* reply = reply_;
    auto release = [ctx, reply] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    if (MainThread::is_current()) {
      release();
    } else {
      MainThread::post(release);
    }
  }
  void resolve(std::string json) override { send(bridge::reply_ok(json)); }
  void reject(std::string text) override { send(bridge::reply_err(text)); }

 private:
  void send(std::string text) {
    if (answered_.exchange(true)) return;
    // The delivery holds references of its own: this resolver may be gone by the time it runs.
    auto* ctx = JSC_CONTEXT(g_object_ref(ctx_));
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto deliver = [ctx, reply, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    if (MainThread::is_current()) {
      deliver();
    } else {
      MainThread::post(std::move(deliver));
    }
  }
  JSCContext* ctx_;
  WebKitScriptMessageReply* reply_;
  std::atomic<bool> answered_{false};
};

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

void start_again() {
  auto exe = current_exe();
  if (!exe) return;
  auto args = own_arguments();
  if (args.empty()) args.push_back(exe.value().native());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, exe.value().c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "%s: restart failed\n", program_invocation_short_name);
  }
}

}  // namespace

GtkApp::GtkApp(Context context, const Builder& builder, bool shell_open)
    : context_(std::move(context)),
      invoke_(builder.invoke()),
      setup_(builder.setup_hook()),
      shell_open_(shell_open),
      shortcuts_(*this) {
  WebKitWebContext* web = webkit_web_context_get_default();
  const std::string scheme(parlavox::kAppScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), &GtkApp::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Nothing a page offers is saved to disk (a link with `download`, an attachment).
  g_signal_connect(web, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     webkit_download_cancel(download);
                     parlavox::log::debug("parlavox_lib", "refused a download");
                   }),
                   nullptr);
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = serve_asset(app->context_.assets, path ? path : "/");
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto size = static_cast<gint64>(asset->bytes.size());
  auto* owned = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  if (app->context_.csp && asset->content_type == "text/html") {
    // The response owns the headers once they are set.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string policy = content_security_policy(app->context_, asset->key);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::shared_ptr<Window> GtkApp::get_window(std::string_view label) {
  auto found = MainThread::call<std::shared_ptr<Window>>([&]() -> Result<std::shared_ptr<Window>> {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : std::shared_ptr<Window>(it->second);
  });
  return found ? found.value() : nullptr;
}

Result<void> GtkApp::emit(std::string_view event, std::string payload_json) {
  std::string script = bridge::emit_script(event, payload_json);
  return MainThread::call<std::monostate>([&]() -> Result<std::monostate> {
    for (auto& [label, w] : windows_) w->evaluate(script);
    return std::monostate{};
  })
             ? ok()
             : Result<void>(Error("the event loop has ended"));
}

Result<void> GtkApp::emit_to(std::string_view label, std::string_view event,
                             const std::string& payload) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return ok();
  it->second->evaluate(bridge::emit_script(event, payload));
  return ok();
}

void GtkApp::exit(int code) {
  MainThread::post([this, code] { request_exit(code); });
}

void GtkApp::restart() {
  MainThread::post([this] {
    restart_ = true;
    request_exit(0);
  });
}

void GtkApp::request_exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  RunEvent requested{RunEvent::Kind::ExitRequested, code};
  if (run_handler_) run_handler_(*this, requested);  // an exit request is never refused
  gtk_main_quit();
}

Result<void> GtkApp::set_menu(Menu menu) {
  std::lock_guard lock(menu_m_);
  menu_ = std::move(menu);
  return ok();
}

void GtkApp::on_menu_event(MenuHandler handler) {
  std::lock_guard lock(menu_m_);
  menu_handler_ = std::move(handler);
}

Result<std::filesystem::path> GtkApp::resource_dir() {
  auto exe = current_exe();
  if (!exe) return exe.error();
  return exe.value().parent_path();
}

Result<std::filesystem::path> GtkApp::home_dir() {
  const char* home = g_get_home_dir();
  if (!home || !*home) return Error("unknown path");
  return std::filesystem::path(home);
}

void GtkApp::window_closed(const std::string& label) {
  MainThread::post([this, label] {
    windows_.erase(label);
    if (windows_.empty()) request_exit(0);
  });
}

void GtkApp::run(RunHandler handler) {
  run_handler_ = std::move(handler);
  for (const auto& config : context_.windows) {
    if (!config.create) continue;
    auto w = WebWindow::create(*this, config);
    if (!w) fatal("Failed to setup app: " + w.error().message());
    windows_.emplace(config.label, w.value());
  }
  if (setup_) {
    if (auto r = setup_(*this); !r) {
      fatal("Failed to setup app: error encountered during setup hook: " + r.error().message());
    }
  }
  // The end of the desktop session (or an interrupt) asks for an exit like the Quit item, so the
  // exit event still stops the engine instead of leaving it running on its port.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          static_cast<GtkApp*>(self)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  run_handler_(*this, RunEvent{RunEvent::Kind::Ready, 0});
  gtk_main();

  run_handler_(*this, RunEvent{RunEvent::Kind::Exit, 0});
  MainThread::close();
  if (restart_) start_again();
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still run (the engine's output task); nothing is torn down under them.
  ::_exit(exit_code_);
}

void GtkApp::invoke_from_page(const std::shared_ptr<WebWindow>& window, JSCValue* message,
                              WebKitScriptMessageReply* reply) {
  auto resolver = std::make_shared<PageResolver>(jsc_value_get_context(message), reply);
  char* text = jsc_value_to_string(message);
  auto envelope = bridge::parse_envelope(text ? text : "");
  g_free(text);
  if (!envelope) return resolver->reject(envelope.error().message());
  auto msg = bridge::parse_message(envelope->call);

  // Only the application's own page may call: the calling frame's document must be of one of its
  // origins, and so must the document the window shows.
  if (!is_local_origin(context_, envelope->origin) ||
      !is_local_url(context_, window->current_url())) {
    std::string cmd = msg ? msg->cmd : std::string("?");
    parlavox::log::debug("parlavox_lib", "refused command {} from a page of origin {}", cmd,
                         envelope->origin);
    return resolver->reject("Command " + cmd + " refused: the calling page (origin " +
                            envelope->origin + ") is not the application's own");
  }
  if (!msg) return resolver->reject(msg.error().message());

  if (is_framework_command(msg->cmd)) {
    // Framework commands are quick window and event calls: answered here on the main thread.
    std::string answer;
    if (!command_allowed(context_.capabilities, window->label(), msg->cmd)) {
      auto bar = msg->cmd.find('|');
      answer = bridge::reply_err(msg->cmd.substr(0, bar) + "." + msg->cmd.substr(bar + 1) +
                                 " not allowed");
    } else {
      answer = framework_command(*window, msg->cmd, msg->args_json);
    }
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(message), answer.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return;
  }

  // The shell's own commands run to their end on a worker: they may wait for programs or for
  // the network, and the window operations they need come back to this loop.
  auto call = std::make_shared<Invoke>(
      Invoke{std::move(msg->cmd), std::move(msg->args_json), window, *this, resolver});
  runtime_.spawn([this, call] {
    if (!invoke_ || !invoke_(*call)) {
      call->resolver->reject("Command " + call->command + " not found");
    }
  });
}

std::string GtkApp::framework_command(WebWindow& window, const std::string& cmd,
                                      const std::string& args_json) {
  auto done = [](const Result<void>& r) {
    return r ? bridge::reply_ok("null") : bridge::reply_err(r.error().message());
  };
  auto boolean = [](bool b) { return bridge::reply_ok(b ? "true" : "false"); };
  boost::system::error_code ec;
  json::value args = json::parse(args_json, ec);
  const json::object* a = !ec && args.is_object() ? &args.as_object() : nullptr;
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    const json::value* v = a ? a->if_contains(key) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  auto payload_arg = [&]() {
    const json::value* v = a ? a->if_contains("payload") : nullptr;
    return v ? json::serialize(*v) : std::string("null");
  };

  if (cmd == "event|listen" || cmd == "event|unlisten") return bridge::reply_ok("null");
  if (cmd == "event|emit") {
    auto event = text_arg("event");
    if (!event) return bridge::reply_err("event.emit needs an event name");
    return done(emit(*event, payload_arg()));
  }
  if (cmd == "event|emit_to") {
    auto event = text_arg("event");
    auto target = text_arg("target");
    if (!event || !target) return bridge::reply_err("event.emit_to needs a target and an event");
    return done(emit_to(*target, *event, payload_arg()));
  }
  if (cmd == "window|minimize") return done(window.minimize());
  if (cmd == "window|show") return done(window.show());
  if (cmd == "window|hide") return done(window.hide());
  if (cmd == "window|start_dragging") {
    return window.start_dragging() ? bridge::reply_ok("null")
                                   : bridge::reply_err("no mouse button is held on the window");
  }
  if (cmd == "window|is_focused") return boolean(gtk_window_is_active(window.gtk_window()));
  if (cmd == "window|is_visible") {
    return boolean(gtk_widget_get_visible(GTK_WIDGET(window.gtk_window())));
  }
  if (cmd == "window|title") {
    return bridge::reply_ok(bridge::json_string(gtk_window_get_title(window.gtk_window())));
  }
  if (cmd == "window|scale_factor") {
    return bridge::reply_ok(
        std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(window.gtk_window()))));
  }
  if (cmd == "window|outer_size" || cmd == "window|inner_size") {
    auto size = window.outer_size();
    if (!size) return bridge::reply_err(size.error().message());
    return bridge::reply_ok("{\"width\":" + std::to_string(size->width) +
                            ",\"height\":" + std::to_string(size->height) + "}");
  }
  if (cmd == "app|name") return bridge::reply_ok(bridge::json_string(context_.product_name));
  if (cmd == "app|identifier") return bridge::reply_ok(bridge::json_string(context_.identifier));
  if (cmd == "app|version") {
    const auto& v = context_.version;
    return bridge::reply_ok(bridge::json_string(
        std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch)));
  }
  if (cmd == "shell|open") {
    if (!shell_open_) return bridge::reply_err("shell.open is switched off in the configuration");
    return bridge::reply_err("shell.open is not available in this build");
  }
  if (cmd == "shell|execute" || cmd == "shell|spawn") {
    return bridge::reply_err("program not allowed on the configured shell scope");
  }
  return bridge::reply_err(cmd + " is not available in this build");
}

}  // namespace gtk
}  // namespace fw
