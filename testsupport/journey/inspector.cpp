/*
 * Talks to one page through WebKit's remote inspector: JSON commands over a WebSocket, wrapped in
 * messages to the page's target. The constructor finds the socket path on the inspector's index
 * page, connects, and reads until the target's id is known. After that everything goes through
 * command(), which sends one request and reads until its reply comes; eval() and frame_contexts()
 * build on it, and wait_for() on eval(). Nothing reads the socket between commands, so events
 * queue up there until the next command meets them and passes them to note().
 */
#include "journey/inspector.hpp"

#include <unistd.h>

#include <boost/json.hpp>

#include "journey/process.hpp"
#include "localclient.hpp"

namespace testsupport {
namespace json = boost::json;

namespace {

// The inspector's index page: one row per target, its address, then its socket path
// ("... 'Main.html?ws=' + window.location.host + '/socket/1/1/WebPage' ...").
std::string socket_path_for(const std::string& index, const std::string& url) {
  // The ">" and "<" around the address make it match whole, so a longer address that begins the
  // same way is not taken. The first socket path after it belongs to that row.
  auto at = index.find("class=\"targeturl\">" + url + "<");
  if (at == std::string::npos) return "";
  auto path = index.find("'/socket/", at);
  if (path == std::string::npos) return "";
  auto end = index.find('\'', path + 1);
  // Drops both quotes: '/socket/1/1/WebPage' gives /socket/1/1/WebPage.
  return end == std::string::npos ? "" : index.substr(path + 1, end - path - 1);
}

}  // namespace

std::string js_string(const std::string& s) {
  // A JSON string is also a JavaScript literal: a"b becomes "a\"b", quotes included, so callers
  // add none.
  return json::serialize(json::string(s));
}

PageInspector::PageInspector(int port, const std::string& url, std::chrono::milliseconds timeout) {
  std::string path;
  // The index is fetched anew on each try, since the page may be listed only some time after the
  // server starts to answer.
  wait_until(
      [&] {
        path = socket_path_for(request(port, "GET", "/").body, url);
        return !path.empty();
      },
      timeout);
  if (path.empty()) return;
  fd_ = ws_connect(port, path, "");
  if (fd_ < 0) return;
  // The page announces itself as a target; every command for it is sent through the target.
  while (auto msg = read_message(std::chrono::seconds(5))) {
    if (msg->if_contains("method") && msg->at("method") == "Target.targetCreated") {
      target_ = json::value_to<std::string>(msg->at("params").at("targetInfo").at("targetId"));
      break;
    }
  }
}

PageInspector::~PageInspector() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<json::object> PageInspector::read_message(std::chrono::milliseconds timeout) {
  auto text = ws_read_text(fd_, timeout);
  if (!text) return std::nullopt;
  json::error_code ec;
  auto v = json::parse(*text, ec);
  // An unreadable message becomes an empty object, which callers pass over; nullopt is kept for no
  // message at all, which makes them give up.
  if (ec || !v.is_object()) return json::object{};
  return v.as_object();
}

std::optional<json::object> PageInspector::command(const std::string& method, json::object params) {
  if (!attached()) return std::nullopt;
  // The inner and outer messages take separate ids from one counter: the first command uses 1 and
  // 2, the next 3 and 4. The page's reply carries the inner one.
  int inner_id = next_id_++;
  json::object inner{{"id", inner_id}, {"method", method}, {"params", std::move(params)}};
  json::object outer{
      {"id", next_id_++},
      {"method", "Target.sendMessageToTarget"},
      {"params", json::object{{"targetId", target_}, {"message", json::serialize(inner)}}}};
  if (!ws_send_text(fd_, json::serialize(outer))) return std::nullopt;
  double end = monotonic_ms() + 5000;
  while (monotonic_ms() < end) {
    // The cast drops the fraction, so 1 ms is added: with 0.4 ms left the wait is 1 ms, not 0.
    auto msg = read_message(std::chrono::milliseconds(static_cast<long>(end - monotonic_ms()) + 1));
    if (!msg) return std::nullopt;
    auto* m = msg->if_contains("method");
    // The answer to the outer message has an id but no method, and is skipped here.
    if (m == nullptr) continue;
    // A reload of the page replaces its target.
    if (*m == "Target.targetCreated") {
      target_ = json::value_to<std::string>(msg->at("params").at("targetInfo").at("targetId"));
      contexts_.clear();
      // The old page can no longer reply and its contexts are gone with it. The caller gets
      // nullopt, and the next command goes to the new target.
      return std::nullopt;
    }
    if (*m != "Target.dispatchMessageFromTarget") continue;
    json::error_code ec;
    auto reply = json::parse(json::value_to<std::string>(msg->at("params").at("message")), ec);
    if (ec || !reply.is_object()) continue;
    const auto& r = reply.as_object();
    // A message from the page without an id is an event, not a reply.
    if (!r.contains("id")) {
      note(r);
      continue;
    }
    // A late reply to an earlier command that timed out has another id and is passed over.
    if (r.at("id").to_number<int>() == inner_id) return r;
  }
  return std::nullopt;
}

void PageInspector::note(const json::object& inner) {
  const auto* m = inner.if_contains("method");
  if (m == nullptr || *m != "Runtime.executionContextCreated") return;
  const auto& c = inner.at("params").at("context").as_object();
  const auto* type = c.if_contains("type");
  // A context that states no type is kept.
  if (type != nullptr && *type != "normal") return;  // user scripts' and the inspector's own
  contexts_.push_back(c.at("id").to_number<int>());
}

std::vector<int> PageInspector::frame_contexts() {
  // Enabling the runtime reports every context that exists, before its reply; it names each
  // context's frame, and so needs the page domain on.
  command("Page.enable", {});
  // The reply itself is not used: the contexts arrive as events, which command() hands to note()
  // while it waits.
  command("Runtime.enable", {});
  return contexts_;
}

std::optional<json::value> PageInspector::eval(const std::string& expression,
                                               std::optional<int> context) {
  // JSON text comes back whole, whatever the value's kind.
  json::object params{{"expression", "JSON.stringify((() => (" + expression + "))())"},
                      {"returnByValue", true}};
  if (context) params["contextId"] = *context;
  auto reply = command("Runtime.evaluate", std::move(params));
  if (!reply) return std::nullopt;
  const auto* result = reply->if_contains("result");
  if (result == nullptr || !result->is_object()) return std::nullopt;
  const auto& r = result->as_object();
  if (r.contains("wasThrown") && r.at("wasThrown").as_bool()) return std::nullopt;
  const auto& value = r.at("result").as_object();
  // JSON.stringify gives undefined, not a string, for undefined or a function; such a value is
  // answered as JSON null.
  if (!value.contains("value") || !value.at("value").is_string()) return json::value(nullptr);
  json::error_code ec;
  auto parsed = json::parse(value.at("value").as_string(), ec);
  if (ec) return std::nullopt;
  return parsed;
}

bool PageInspector::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        // The double negation makes a real boolean of any value: "abc" gives true, 0 gives false.
        // A throw or a missing answer counts as not yet, so polling goes on across a page reload.
        auto v = eval("!!(" + expression + ")");
        return v && v->is_bool() && v->as_bool();
      },
      timeout);
}

}  // namespace testsupport
