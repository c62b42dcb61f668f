// The page side of the command bridge and the event channel, and the texts that cross it.
//
// The script-message handler "parlavox" lives in a script world of its own, which no page script
// can reach. The page's window.__PARLAVOX__ posts each call {"cmd": NAME, "args": {...}}, as JSON
// text, to its own window; the relay in that world takes it and hands the shell
// {"origin": ORIGIN, "call": TEXT}, ORIGIN being the calling frame's origin as the browser
// reports it, never as the message says. The answer is one JSON text, {"ok": VALUE} or
// {"err": TEXT}, posted back to the calling frame. Events reach the page as a call of
// window.__PARLAVOX__.__emit(NAME, PAYLOAD).
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace fw::bridge {

inline constexpr std::string_view kHandlerName = "parlavox";
inline constexpr std::string_view kWorldName = "parlavox-bridge";

// The script injected at document start into the page's own world: defines window.__PARLAVOX__.
std::string_view init_script();
// The script injected at document start into the bridge's world: forwards calls to the handler.
std::string_view relay_script();

// What the relay hands the shell.
struct Envelope {
  std::string origin;  // of the calling frame's document; "null" for an opaque one
  std::string call;    // the page's message text
};
Result<Envelope> parse_envelope(std::string_view text);

struct Message {
  std::string cmd;
  std::string args_json;  // always a JSON object's text
};
Result<Message> parse_message(std::string_view text);

std::string reply_ok(std::string_view value_json);
std::string reply_err(std::string_view text);

// JavaScript that delivers an event to the page's listeners.
std::string emit_script(std::string_view event, std::string_view payload_json);

// JSON text of a string.
std::string json_string(std::string_view text);

}  // namespace fw::bridge
