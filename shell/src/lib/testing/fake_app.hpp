// An application and window without a display, recording what the shell asks of them. Each
// operation can be told to fail, to drive the error paths.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.hpp"

namespace parlavox::testing {

// Each operation except label and native_window passes through fails, which logs its name and
// decides on refusal; op then changes the public state only for an accepted call. After a refused
// hide, calls holds "hide" while visible keeps its value.
class FakeWindow final : public fw::Window {
 public:
  explicit FakeWindow(std::string label = "main") : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  fw::Result<void> show() override {
    return op("show", [&] { visible = true; });
  }
  fw::Result<void> hide() override {
    return op("hide", [&] { visible = false; });
  }
  fw::Result<void> set_focus() override {
    return op("set_focus", [] {});
  }
  fw::Result<void> minimize() override {
    return op("minimize", [] {});
  }
  fw::Result<void> set_ignore_cursor_events(bool ignore) override {
    // The value is part of the logged name, so calls shows which way the switch went, and failing
    // can refuse one direction with "ignore_cursor:true" or both with "ignore_cursor".
    return op(ignore ? "ignore_cursor:true" : "ignore_cursor:false",
              [&] { ignores_cursor = ignore; });
  }
  fw::Result<void> set_size(fw::LogicalSize s) override {
    requested_size = s;
    return op("set_size", [&] { size = s; });
  }
  fw::Result<fw::PhysicalSize> outer_size() override {
    // Asks fails directly, since op can only return an empty result. The answer comes from outer,
    // which set_size leaves alone, so a test sets it by itself.
    if (fails("outer_size")) return fw::Error("outer_size refused");
    return outer;
  }
  fw::Result<void> set_position(fw::PhysicalPosition p) override {
    requested_position = p;
    return op("set_position", [&] { position = p; });
  }
  fw::Result<std::optional<fw::Monitor>> current_monitor() override {
    if (fails("current_monitor")) return fw::Error("monitor query refused");
    return monitor;
  }
  fw::Result<fw::NativeWindow> native_window() override {
    // Leaves no log entry. overlay_platform hands this error on for a fake window, and
    // apply_stealth returns it with "ns_window(): " in front.
    return fw::Error("no native window in tests");
  }

  // Operations named here fail with "<name> refused".
  std::vector<std::string> failing;
  std::vector<std::string> calls;
  bool visible = true;
  bool ignores_cursor = false;
  fw::LogicalSize size{800, 864};
  fw::PhysicalSize outer{800, 864};
  std::optional<fw::PhysicalPosition> position;
  // The last size and position asked for, also when the window refused them.
  std::optional<fw::LogicalSize> requested_size;
  std::optional<fw::PhysicalPosition> requested_position;
  // While this is empty, current_monitor succeeds with no monitor, which is a different case from
  // a refused query.
  std::optional<fw::Monitor> monitor;

 private:
  // Logs the call before looking at failing, so refused calls appear in calls too. The lock ends
  // with this function, before op runs apply.
  bool fails(const std::string& name) {
    std::lock_guard lock(m_);
    calls.push_back(name);
    for (const auto& f : failing) {
      // A prefix match: the entry "set_" refuses set_focus, set_size and set_position alike.
      if (name.rfind(f, 0) == 0) return true;
    }
    return false;
  }
  template <typename F>
  fw::Result<void> op(const std::string& name, F apply) {
    // Cuts at the colon, so "ignore_cursor:true" gives "ignore_cursor refused"; without a colon
    // find returns npos and the whole name stays.
    if (fails(name)) return fw::Error(name.substr(0, name.find(':')) + " refused");
    apply();
    return fw::ok();
  }
  std::string label_;
  std::mutex m_;
};

class FakeShortcuts final : public fw::GlobalShortcuts {
 public:
  // Refuses the shortcut whose description equals refuse and keeps no handler for it. Others are
  // stored in order of registration, repeats included, for a test to call.
  fw::Result<void> register_shortcut(const fw::Shortcut& s, fw::ShortcutHandler h) override {
    if (refuse == fw::describe(s)) return fw::Error("shortcut " + fw::describe(s) + " is taken");
    handlers.emplace_back(s, std::move(h));
    return fw::ok();
  }
  std::string refuse;
  std::vector<std::pair<fw::Shortcut, fw::ShortcutHandler>> handlers;
};

class InlineRuntime final : public fw::Runtime {
 public:
  // Only queues the task: it runs when somebody takes it from tasks and calls it, so the code
  // after spawn goes first.
  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  std::vector<std::function<void()>> tasks;
};

class FakeApp final : public fw::App {
 public:
  std::shared_ptr<fw::Window> get_window(std::string_view label) override {
    return window && window->label() == label ? window : nullptr;
  }
  fw::Result<void> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(m_);
    // Recorded ahead of the refusal, so emitted also holds events whose emit returned an error.
    emitted.emplace_back(std::string(event), std::move(payload));
    if (fail_emit) return fw::Error("emit refused");
    return fw::ok();
  }
  // Only notes the code and returns, so the caller's next statements still run.
  void exit(int code) override { exit_code = code; }
  void restart() override { restarted = true; }
  fw::StateRegistry& state() override { return state_; }
  fw::Runtime& runtime() override { return runtime_; }
  fw::GlobalShortcuts& global_shortcut() override { return shortcuts; }
  fw::Result<void> set_menu(fw::Menu m) override {
    menu = std::move(m);
    return fw::ok();
  }
  void on_menu_event(fw::MenuHandler h) override { menu_handler = std::move(h); }
  fw::Result<std::filesystem::path> resource_dir() override {
    if (resources.empty()) return fw::Error("no resource folder");
    return resources;
  }
  fw::Result<std::filesystem::path> home_dir() override { return home; }

  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::vector<std::pair<std::string, std::string>> emitted;
  bool fail_emit = false;
  std::optional<int> exit_code;
  bool restarted = false;
  FakeShortcuts shortcuts;
  std::optional<fw::Menu> menu;
  fw::MenuHandler menu_handler;
  std::filesystem::path resources;
  std::filesystem::path home = "/nonexistent-home";

 private:
  std::mutex m_;
  fw::StateRegistry state_;
  InlineRuntime runtime_;
};

// Collects the one answer of a call.
class RecordingResolver final : public fw::InvokeResolver {
 public:
  // The prefix keeps both kinds in one ordered list: resolve("1") and then reject("x") leave
  // "ok:1" and "err:x", so a second answer shows.
  void resolve(std::string json) override { answers.push_back("ok:" + json); }
  void reject(std::string text) override { answers.push_back("err:" + text); }
  std::vector<std::string> answers;
};

}  // namespace parlavox::testing
