/*
 * Holds the two scripts injected into a page and the functions that read and build the texts
 * exchanged with them. A call starts in the page's invoke and travels as a window message to the
 * relay, which wraps it with the sender's origin; parse_envelope opens the wrapping and
 * parse_message reads the call inside. reply_ok and reply_err build the answer, which the relay
 * posts back and the page matches to its promise by id. Events bypass the relay: emit_script
 * yields JavaScript that calls the page's __emit directly.
 */
#include "bridge.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace fw::bridge {

namespace json = boost::json;

// Each call parks its settle function in pending under a fresh id. The entry is deleted before
// settling, so a second answer with the same id is ignored. The presence of the key "err" decides
// on rejection, not its value, so an empty error text still rejects. The check at the top makes a
// second run in the same window return at once, which keeps the first run's listeners and pending
// calls.
std::string_view init_script() {
  // Runs before any script of the page. Rejections carry the error text itself, as a string.
  return R"js((function () {
  if (window.__PARLAVOX__) return;
  var listeners = {};
  var nextId = 1;
  var pending = {};
  var nextCall = 1;
  // Answers come from the relay in this same window; another frame cannot pose as it.
  window.addEventListener('message', function (e) {
    var d = e.data;
    if (e.source !== window || !d || d.__parlavox !== 'answer' || !pending[d.id]) return;
    var settle = pending[d.id];
    delete pending[d.id];
    settle(d.reply);
  });
  function invoke(cmd, args) {
    var msg = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    return new Promise(function (settle) {
      var id = nextCall++;
      pending[id] = settle;
      window.postMessage({ __parlavox: 'call', id: id, message: msg }, '*');
    }).then(function (reply) {
      var r = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
      return r.ok;
    });
  }
  // The handler is live at once; a window the capability does not grant loses it again.
  function listen(event, handler) {
    var id = nextId++;
    (listeners[event] = listeners[event] || {})[id] = handler;
    var off = function () {
      if (listeners[event]) delete listeners[event][id];
    };
    invoke('event|listen', { event: event }).catch(off);
    return off;
  }
  function emit(event, payload) {
    var set = listeners[event];
    if (!set) return;
    Object.keys(set).forEach(function (id) {
      try { set[id](payload); } catch (e) { console.error(e); }
    });
  }
  var win = {
    minimize: function () { return invoke('window|minimize').then(function () {}); },
    startDragging: function () { return invoke('window|start_dragging').then(function () {}); },
    onFocusChanged: function (handler) {
      var offFocus = listen('parlavox://focus', function () { handler(true); });
      var offBlur = listen('parlavox://blur', function () { handler(false); });
      return function () { offFocus(); offBlur(); };
    }
  };
  Object.defineProperty(window, '__PARLAVOX__', {
    value: Object.freeze({ invoke: invoke, listen: listen, window: Object.freeze(win), __emit: emit }),
    writable: false,
    configurable: false
  });
})();
)js";
}

// The page's message stays a string inside the envelope, so the shell parses twice: first the
// envelope, then the call. A rejected handler promise is turned into an {"err": ...} reply, so the
// page's promise does not hang. Answers posted to the window reach this listener as well, but
// their mark is 'answer' rather than 'call', so they are not forwarded again.
std::string_view relay_script() {
  // Runs in the bridge's own world, so the page can neither call the handler itself nor change
  // what this script sees. Every frame's window messages arrive here; the browser's e.origin says
  // which document sent each one, and the shell decides on it.
  return R"js((function () {
  var port = window.webkit.messageHandlers.parlavox;
  window.addEventListener('message', function (e) {
    var d = e.data;
    if (!e.source || !d || d.__parlavox !== 'call' || typeof d.message !== 'string') return;
    var source = e.source;
    var answer = function (reply) {
      source.postMessage({ __parlavox: 'answer', id: d.id, reply: reply }, '*');
    };
    port.postMessage(JSON.stringify({ origin: e.origin, call: d.message })).then(answer, function (err) {
      answer(JSON.stringify({ err: String(err) }));
    });
  });
})();
)js";
}

Result<Envelope> parse_envelope(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // Every pointer is null once an earlier step has failed, so the single test below covers bad
  // JSON, a non-object, a missing key and a non-string value. The pointers refer into v, which is
  // why the strings are copied out.
  const json::object* obj = ec ? nullptr : v.if_object();
  const json::value* origin = obj ? obj->if_contains("origin") : nullptr;
  const json::value* call = obj ? obj->if_contains("call") : nullptr;
  if (!origin || !origin->is_string() || !call || !call->is_string()) {
    return Error("malformed bridge message: no calling origin");
  }
  return Envelope{std::string(origin->get_string()), std::string(call->get_string())};
}

Result<Message> parse_message(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error("malformed bridge message: " + ec.message());
  auto* obj = v.if_object();
  if (!obj) return Error("malformed bridge message: not an object");
  auto* cmd = obj->if_contains("cmd");
  if (!cmd || !cmd->is_string()) return Error("malformed bridge message: no command name");
  Message m;
  m.cmd = std::string(cmd->get_string());
  auto* args = obj->if_contains("args");
  // Missing arguments, or arguments that are not an object, become "{}": {"cmd":"quit","args":[1]}
  // is accepted with its array dropped. This keeps args_json an object's text for whoever reads
  // it.
  m.args_json = args && args->is_object() ? json::serialize(*args) : "{}";
  return m;
}

// The result includes the surrounding quotes and the escapes, so callers paste it in as a complete
// value.
std::string json_string(std::string_view text) {
  return json::serialize(json::string(text));
}

// value_json is inserted as it stands and must already be JSON: a word needs its own quotes, and
// an empty text would give {"ok":}, which the page cannot parse.
std::string reply_ok(std::string_view value_json) {
  return "{\"ok\":" + std::string(value_json) + "}";
}

// Unlike reply_ok, this takes plain text and does the quoting itself.
std::string reply_err(std::string_view text) {
  return "{\"err\":" + json_string(text) + "}";
}

// The && makes the script do nothing in a document where window.__PARLAVOX__ is not defined,
// instead of throwing. The event name is plain text and gets quoted; the payload must already be
// JSON, as it becomes an argument expression.
std::string emit_script(std::string_view event, std::string_view payload_json) {
  return "window.__PARLAVOX__&&window.__PARLAVOX__.__emit(" + json_string(event) + "," +
         std::string(payload_json) + ");";
}

}  // namespace fw::bridge
