// The page side of the command bridge and the event channel, and the texts that cross it.
//
// The page posts {"cmd": NAME, "args": {...}} as JSON text to the script-message handler
// "parlavox" and gets back one JSON text: {"ok": VALUE} or {"err": TEXT}. Events reach the page
// as a call of window.__PARLAVOX__.__emit(NAME, PAYLOAD).
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace fw::bridge {

inline constexpr std::string_view kHandlerName = "parlavox";

// The script injected at document start that defines window.__PARLAVOX__.
std::string_view init_script();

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
