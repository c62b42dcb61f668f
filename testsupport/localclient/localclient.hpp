// Plain-socket HTTP and WebSocket clients for tests of the engine's local interface. They send
// exactly the bytes a test asks for, so malformed and slow requests can be tested too.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;                                    // everything received
  std::string header(const std::string& name) const;  // first value, any case; "" when absent
  bool has_header(const std::string& name) const;
};

// Connects to 127.0.0.1:port; -1 on failure.
int dial(int port);
// Sends all of `data`; false on failure.
bool send_all(int fd, const std::string& data);
// Reads until the peer closes or `timeout` passes.
std::string read_until_close(int fd, std::chrono::milliseconds timeout);
// Reads exactly one HTTP response (by Content-Length, or to the close); nullopt on timeout.
std::optional<HttpReply> read_reply(int fd, std::chrono::milliseconds timeout);
// Parses a raw response text.
HttpReply parse_reply(const std::string& raw);

// One request on a fresh connection ("Connection: close" and "Host: 127.0.0.1" are added unless
// the extra headers name them; Content-Length when there is a body).
HttpReply request(int port, const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  const std::string& body = "");

// Opens a WebSocket to `path`; the fd after a 101, or -1 (and `reply` holds the refusal).
int ws_connect(int port, const std::string& path, const std::string& origin,
               HttpReply* reply = nullptr);
// The next text message's payload; nullopt on timeout, close or a broken frame.
std::optional<std::string> ws_read_text(int fd, std::chrono::milliseconds timeout);
// Sends `text` as one masked text frame, as a client must; false on failure.
bool ws_send_text(int fd, const std::string& text);

// A free loopback port (bound and released).
int free_port();

}  // namespace testsupport
