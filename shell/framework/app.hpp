// The application as the shell's own code sees it, and the builder that assembles it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config.hpp"
#include "menu.hpp"
#include "result.hpp"
#include "runtime.hpp"
#include "shortcuts.hpp"
#include "state.hpp"
#include "window.hpp"

namespace fw {

class App;

// The one answer of an invoked command. Further answers after the first are dropped.
class InvokeResolver {
 public:
  virtual ~InvokeResolver() = default;
  virtual void resolve(std::string json) = 0;  // success with a JSON value ("null", "\"word\"")
  virtual void reject(std::string text) = 0;   // failure with an error text
};

// One command call from a page.
struct Invoke {
  std::string command;
  std::string args_json;           // a JSON object of named arguments
  std::shared_ptr<Window> window;  // the window whose page called
  App& app;
  std::shared_ptr<InvokeResolver> resolver;
};

// Answers the call and returns true, or returns false for a name it does not serve.
using InvokeHandler = std::function<bool(Invoke&)>;
using SetupHook = std::function<Result<void>(App&)>;
using MenuHandler = std::function<void(App&, const MenuEvent&)>;

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, WindowEvent, MainEventsCleared };
  Kind kind = Kind::Ready;
  int exit_code = 0;  // ExitRequested
};
using RunHandler = std::function<void(App&, const RunEvent&)>;

class App {
 public:
  virtual ~App() = default;
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Sends the event with a JSON payload to every page listener.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
  // Ends the event loop; the run handler sees ExitRequested, then Exit.
  virtual void exit(int code) = 0;
  // Ends the event loop like exit(0), then starts the executable anew.
  virtual void restart() = 0;
  virtual StateRegistry& state() = 0;
  virtual Runtime& runtime() = 0;
  virtual GlobalShortcuts& global_shortcut() = 0;
  virtual Result<void> set_menu(Menu menu) = 0;
  virtual void on_menu_event(MenuHandler handler) = 0;
  // Where the application's resources lie (beside the executable on Linux).
  virtual Result<std::filesystem::path> resource_dir() = 0;
  virtual Result<std::filesystem::path> home_dir() = 0;
};

class Application {
 public:
  virtual ~Application() = default;
  virtual App& handle() = 0;
  // Creates the configured windows, runs the setup hook, then the event loop. Never returns.
  [[noreturn]] virtual void run(RunHandler handler) = 0;
};

class Builder {
 public:
  // The child-process facility, with the settings of the configuration's "shell" section.
  Builder& plugin_shell() {
    shell_ = true;
    return *this;
  }
  // The global-shortcut facility, with no shortcuts of its own.
  Builder& plugin_global_shortcut() {
    global_shortcut_ = true;
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
  }
  // Implemented by the backend.
  Result<std::unique_ptr<Application>> build(Context context);

  bool has_shell() const { return shell_; }
  bool has_global_shortcut() const { return global_shortcut_; }
  const SetupHook& setup_hook() const { return setup_; }
  const InvokeHandler& invoke() const { return invoke_; }

 private:
  bool shell_ = false;
  bool global_shortcut_ = false;
  SetupHook setup_;
  InvokeHandler invoke_;
};

}  // namespace fw
