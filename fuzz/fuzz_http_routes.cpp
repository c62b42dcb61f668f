// The engine's HTTP side on arbitrary bytes: the real server, the CORS and origin gate and the
// route table read the input from one end of a socket pair, followed by the end of the stream.
// Invariants: the server finishes without a crash or a wait, every handled request gets exactly
// one well-formed answer (and a WebSocket upgrade whole frames after its 101), nothing follows
// a closing answer, and the server's end of the connection is closed or kept by the hub only.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine.hpp"
#include "feature_routes.hpp"
#include "httpserve/server.hpp"
#include "httpserve/text.hpp"
#include "routes.hpp"
#include "support/env.hpp"

using namespace quorvin;

namespace {

// What the handler saw and answered, in order.
struct Handled {
  std::string method;
  int status = 0;
  bool upgraded = false;
};

struct Fixture {
  Engine engine;
  RouteTable table;
  http::Handler gate;
  std::unique_ptr<http::Server> server;
  std::vector<Handled> handled;

  Fixture() {
    // /recheck reads the per-user settings file: there is none here.
    env::set("HOME", "/nonexistent/parlavox-fuzz-home");
    env::set("OPENAI_API_KEY", "");
    engine.bus = event::NewBus();
    engine.hub = newHub();
    registerEngineRoutes(table, engine);
    // The feature routes with no résumé store and a chat client that never calls out.
    context::ChatClient chat{
        [](const Context&, const std::string&, const std::string&, event::Bus&) { return Error(); },
        [](const Context&, const std::string&, const std::string&) -> Result<std::string> {
          return std::string();
        }};
    registerFeatureRoutes(
        table, FeatureObjects{engine.bus, nullptr, context::NewManager(nullptr, chat), nullptr,
                              [](const std::string&) { return false; }});
    // A screen capture runs the screenshot tool: keep the route's method rule, answer at once.
    table.add("/capture", "POST",
              [](http::Request&, http::Response& w) { http::error(w, "capture busy", 409); });
    // A route that reads its body in full, so that the body reader meets every input too.
    table.add("/echo", "POST", [](http::Request& r, http::Response& w) {
      auto body = r.read_body(4096);
      if (!body) return http::error(w, body.error().message(), 400);
      w.body = *body;
    });
    gate = withCORS(table, false);
    server = std::make_unique<http::Server>([this](http::Request& r, http::Response& w) {
      std::size_t pages = engine.hub->size();
      gate(r, w);
      handled.push_back({r.method, w.status, engine.hub->size() > pages});
    });
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // never destroyed: the process ends with the fuzzer
  return *f;
}

// The engine logs every refused handshake to standard error, which the fuzzer's options close;
// broken invariants are reported on a copy taken before that.
const int g_report = ::dup(2);

[[noreturn]] void fail(const char* what, std::string_view wire) {
  ::dprintf(g_report, "%s\n--- wire (%zu bytes) ---\n%.*s\n", what, wire.size(),
            static_cast<int>(std::min<std::size_t>(wire.size(), 2000)), wire.data());
  std::abort();
}

bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closes = false;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (http::equal_fold(k, name)) return v;
    }
    return {};
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += http::equal_fold(k, name);
    return n;
  }
};

// Reads one answer's head from `rest`; aborts when it is malformed.
Answer read_head(std::string_view& rest, std::string_view wire) {
  auto end = rest.find("\r\n\r\n");
  if (end == std::string_view::npos) fail("answer head not terminated", wire);
  std::string_view head = rest.substr(0, end + 2);
  rest.remove_prefix(end + 4);
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  if (line.size() < 13 || line.substr(0, 9) != "HTTP/1.1 " || line[12] != ' ') {
    fail("bad status line", wire);
  }
  Answer a;
  for (int i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') fail("bad status code", wire);
    a.status = a.status * 10 + (line[i] - '0');
  }
  if (line.substr(13) != http::status_text(a.status)) fail("wrong reason phrase", wire);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    auto colon = field.find(": ");
    if (colon == 0 || colon == std::string_view::npos) fail("bad header line", wire);
    for (char c : field.substr(0, colon)) {
      if (!is_tchar(c)) fail("bad header name", wire);
    }
    std::string_view value = field.substr(colon + 2);
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
        fail("control character in a header value", wire);
      }
    }
    a.headers.emplace_back(field.substr(0, colon), value);
  }
  a.closes = http::has_token(a.header("Connection"), "close");
  return a;
}

// Whole server-to-client text frames only.
void check_frames(std::string_view rest, std::string_view wire) {
  while (!rest.empty()) {
    if (rest.size() < 2) fail("cut frame", wire);
    auto b0 = static_cast<unsigned char>(rest[0]);
    auto b1 = static_cast<unsigned char>(rest[1]);
    if (b0 != 0x81 || (b1 & 0x80)) fail("not an unmasked final text frame", wire);
    std::size_t len = b1 & 0x7f, at = 2;
    if (len == 126) {
      if (rest.size() < 4) fail("cut frame length", wire);
      len = static_cast<unsigned char>(rest[2]) << 8 | static_cast<unsigned char>(rest[3]);
      at = 4;
    } else if (len == 127) {
      fail("frame too large for a status", wire);
    }
    if (rest.size() < at + len) fail("cut frame payload", wire);
    if (rest.substr(at, 15) != R"({"type":"status)") fail("unexpected frame", wire);
    rest.remove_prefix(at + len);
  }
}

void check_wire(std::string_view wire, const std::vector<Handled>& handled) {
  std::string_view rest = wire;
  std::size_t next = 0;  // the next handled request to match
  while (!rest.empty()) {
    Answer a = read_head(rest, wire);
    if (next == handled.size()) {
      // Not from the handler: the server's own refusal of an unreadable request, which ends
      // the connection with its body.
      if ((a.status != 400 && a.status != 431) || !a.closes || a.count("Content-Length") != 0) {
        fail("an answer that no handled request asked for", wire);
      }
      if (rest.substr(0, 4) != std::to_string(a.status) + " ") fail("bad refusal body", wire);
      return;
    }
    const Handled& h = handled[next++];
    if (h.upgraded) {  // the handshake writes its own answer
      if (a.status != 101 || a.headers.size() != 3 || a.header("Upgrade") != "websocket" ||
          a.header("Sec-WebSocket-Accept").size() != 28) {
        fail("bad upgrade answer", wire);
      }
      if (next != handled.size()) fail("a request was served after the upgrade", wire);
      check_frames(rest, wire);
      return;
    }
    if (a.status != h.status) fail("status differs from the handler's", wire);
    switch (a.status) {
      case 200:
      case 204:
      case 400:
      case 403:
      case 404:
      case 405:
      case 409:
      case 503:
        break;
      default:
        fail("unexpected status", wire);
    }
    bool bodiless = a.status == 204 || h.method == "HEAD";
    if (a.status == 204 && a.count("Content-Length") != 0) fail("204 with a length", wire);
    if (a.status != 204) {
      if (a.count("Content-Length") != 1) fail("not exactly one Content-Length", wire);
      std::string text = a.header("Content-Length");
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        fail("bad Content-Length", wire);
      }
      std::size_t len = std::stoul(text);
      if (!bodiless) {
        if (rest.size() < len) fail("body shorter than its length", wire);
        a.body = rest.substr(0, len);
        rest.remove_prefix(len);
      }
    }
    if (a.status >= 400 && (a.header("X-Content-Type-Options") != "nosniff" ||
                            a.header("Content-Type") != "text/plain; charset=utf-8")) {
      fail("error answer without its headers", wire);
    }
    if (a.status == 403 && !bodiless && a.body != "Forbidden\n") fail("bad 403 body", wire);
    if (a.status == 404 && !bodiless && a.body != "404 page not found\n") {
      fail("bad 404 body", wire);
    }
    if (a.status != 403 && a.header("Access-Control-Allow-Origin") != "*") {
      fail("served answer without the CORS header", wire);
    }
    if (a.closes) break;
  }
  if (!rest.empty()) fail("bytes after a closing answer", wire);
  if (next != handled.size()) fail("a handled request got no answer", wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  f.handled.clear();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  std::atomic<bool> served{false};
  std::thread server([&] {
    f.server->serve_connection(sv[1]);
    served = true;
  });

  // Write the input and read the answers at the same time: either side may fill its buffer.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string wire;
  bool write_open = true;
  if (input.empty()) {
    ::shutdown(sv[0], SHUT_WR);
    write_open = false;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (std::chrono::steady_clock::now() > give_up) fail("the server hangs", wire);
    pollfd p{sv[0], static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    bool done = served.load();  // read before polling: what was written by then is in the pipe
    int ready = ::poll(&p, 1, done ? 0 : 1);
    if (ready == 0 && done) break;  // served (a page kept by the hub), and nothing more to read
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(sv[0], input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN) input = {};  // the server closed its end
      if (input.empty()) {
        ::shutdown(sv[0], SHUT_WR);
        write_open = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP)) {
      char buf[65536];
      ssize_t n = ::recv(sv[0], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) wire.append(buf, static_cast<std::size_t>(n));
      if (n == 0) break;  // the server closed its end: all it wrote has been read
    }
  }
  server.join();
  ::close(sv[0]);

  check_wire(wire, f.handled);

  // A page whose peer has gone is removed at the next frame, and its socket closed with it.
  for (int i = 0; i < 3 && f.engine.hub->size() > 0; ++i) {
    f.engine.hub->broadcast(statusFrame{.Text = "probe"});
  }
  if (f.engine.hub->size() != 0) fail("a dead page stays in the hub", wire);
  if (::fcntl(sv[1], F_GETFD) != -1) fail("the server's end of the connection leaked", wire);
  return 0;
}
