/*
 * Takes a command call from the page, finds its name in a fixed table and runs the matching
 * handler. handle_invoke parses the arguments once and hands them over as a JSON object; a handler
 * reads what it needs, rejects the call if an argument is unusable, and otherwise answers through
 * the call's resolver. Results without a value are answered with the JSON text null.
 */
#include "router.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>

#include "args.hpp"
#include "commands.hpp"
#include "framework/bridge.hpp"
#include "lib/audio_tools.hpp"
#include "lib/command_result.hpp"
#include "lib/key_reload.hpp"
#include "lib/settings_writer.hpp"
#include "shortcuts.hpp"

namespace parlavox {

namespace json = boost::json;

namespace {

void answer(fw::Invoke& call, const fw::Result<void>& r) {
  if (r) {
    call.resolver->resolve("null");
  } else {
    call.resolver->reject(r.error().message());
  }
}

void run_toggle_click_through(fw::Invoke& call, const json::object& args) {
  auto flag = click_through_state(call.app);
  auto enabled = arg_bool(args, call.command, "enabled");
  if (!enabled) return call.resolver->reject(enabled.error().message());
  // Tested after the argument, so a call with a bad argument gets the argument's error even when
  // the state is absent too.
  if (!flag) return call.resolver->reject("click-through state is not managed");
  answer(call, toggle_click_through(call.app, *call.window, flag, enabled.value()));
}

void run_set_window_height(fw::Invoke& call, const json::object& args) {
  auto height = arg_u32(args, call.command, "height");
  if (!height) return call.resolver->reject(height.error().message());
  answer(call, set_window_height(*call.window, height.value()));
}

void run_quit(fw::Invoke& call, const json::object&) {
  quit(call.app);
  call.resolver->resolve("null");
}

void run_restart_app(fw::Invoke& call, const json::object&) {
  restart_app(call.app);  // the process starts anew: no answer
}

void run_open_url(fw::Invoke& call, const json::object& args) {
  auto url = arg_string(args, call.command, "url");
  if (!url) return call.resolver->reject(url.error().message());
  answer(call, open_url(url.value()));
}

void answer(fw::Invoke& call, const CommandResult& r) {
  if (!r.ok()) return call.resolver->reject(r.error());
  // The resolver is given JSON text, so a word has to be quoted and escaped first; no word becomes
  // null.
  call.resolver->resolve(r.word() ? fw::bridge::json_string(*r.word()) : "null");
}

void run_check_blackhole(fw::Invoke& call, const json::object&) {
  answer(call, check_blackhole());
}

void run_check_midi_device(fw::Invoke& call, const json::object&) {
  answer(call, check_midi_device());
}

void run_install_blackhole(fw::Invoke& call, const json::object&) {
  answer(call, install_blackhole());
}

void run_open_audio_midi_setup(fw::Invoke& call, const json::object&) {
  answer(call, open_audio_midi_setup());
}

// The key is never logged, here or further down.
void run_save_openai_key(fw::Invoke& call, const json::object& args) {
  auto key = arg_string(args, call.command, "key");
  if (!key) return call.resolver->reject(key.error().message());
  answer(call, save_openai_key(key.value()));
}

void run_recheck_sidecar(fw::Invoke& call, const json::object&) {
  answer(call, recheck_sidecar());
}

// One signature serves the whole table, which is why handlers without arguments still accept the
// object.
struct Route {
  std::string_view name;
  void (*run)(fw::Invoke&, const json::object&);
};

// A new command needs an entry here; lookup and command_names both read this table.
constexpr std::array kRoutes{
    Route{"toggle_click_through", run_toggle_click_through},
    Route{"set_window_height", run_set_window_height},
    Route{"quit", run_quit},
    Route{"restart_app", run_restart_app},
    Route{"open_url", run_open_url},
    Route{"check_blackhole", run_check_blackhole},
    Route{"check_midi_device", run_check_midi_device},
    Route{"install_blackhole", run_install_blackhole},
    Route{"open_audio_midi_setup", run_open_audio_midi_setup},
    Route{"save_openai_key", run_save_openai_key},
    Route{"recheck_sidecar", run_recheck_sidecar},
};

}  // namespace

// The views point at string literals, so they stay valid after the vector is gone.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& r : kRoutes) names.push_back(r.name);
  return names;
}

// False means the name is unknown and the call has not been answered, which is left to the caller.
// True says that a handler ran, not that it succeeded.
bool handle_invoke(fw::Invoke& call) {
  auto route = std::find_if(kRoutes.begin(), kRoutes.end(),
                            [&](const Route& r) { return r.name == call.command; });
  if (route == kRoutes.end()) return false;
  boost::system::error_code ec;
  // With an error code passed in, malformed text is reported through ec instead of an exception.
  json::value v = json::parse(call.args_json, ec);
  static const json::object kNoArgs;
  // Malformed JSON and values such as [1] count as an empty object: commands without arguments
  // still run, and the others meet their own argument checks. The pointer may refer into v, so v
  // must live until run returns.
  const json::object* args = !ec && v.is_object() ? &v.get_object() : &kNoArgs;
  route->run(call, *args);
  return true;
}

}  // namespace parlavox
