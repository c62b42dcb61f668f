#include "bridge.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace fw::bridge {

namespace json = boost::json;

std::string_view init_script() {
  // Runs before any script of the page. Rejections carry the error text itself, as a string.
  return R"js((function () {
  if (window.__PARLAVOX__) return;
  var port = window.webkit.messageHandlers.parlavox;
  var listeners = {};
  var nextId = 1;
  function invoke(cmd, args) {
    var msg = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    return port.postMessage(msg).then(function (reply) {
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
  m.args_json = args && args->is_object() ? json::serialize(*args) : "{}";
  return m;
}

std::string json_string(std::string_view text) {
  return json::serialize(json::string(text));
}

std::string reply_ok(std::string_view value_json) {
  return "{\"ok\":" + std::string(value_json) + "}";
}

std::string reply_err(std::string_view text) {
  return "{\"err\":" + json_string(text) + "}";
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  return "window.__PARLAVOX__&&window.__PARLAVOX__.__emit(" + json_string(event) + "," +
         std::string(payload_json) + ");";
}

}  // namespace fw::bridge
