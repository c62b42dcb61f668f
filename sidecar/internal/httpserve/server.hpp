// The engine's local HTTP/1.x server: one thread per connection, a 5-second limit on reading a
// request's header and none otherwise. Handlers see a parsed request and fill a response; a
// handler may take the connection over (the WebSocket upgrade).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvin::http {

class Connection;

class Request {
 public:
  std::string method;  // exactly as sent, e.g. "POST"
  std::string target;  // path and query as sent
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", undecoded
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // The first value of header `name` (any case); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // All values of header `name`, in order.
  std::vector<std::string> header_values(std::string_view name) const;

  // The first value of query key `key`, percent-decoded ("+" is a space), trimmed of white
  // space at both ends; empty when absent.
  std::string query_value(std::string_view key) const;

  // Ends when the client goes away or the server shuts down.
  const Context& context() const { return ctx_; }

  // Reads up to `limit` bytes of the body; whatever follows is left unread. An error when the
  // body cannot be read (the client went away, a malformed chunk).
  Result<std::string> read_body(std::size_t limit);

  // Takes the connection over: the server writes no response and leaves the socket to the
  // caller, who owns the returned descriptor (already switched to blocking mode).
  int hijack();

 private:
  friend class Connection;
  Connection* conn_ = nullptr;
  Context ctx_ = Context::background();
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every value of header `name`.
  void set_header(std::string name, std::string value);
};

// An error answer: `message` and a line feed, text/plain; charset=utf-8, nosniff.
void error(Response& w, std::string_view message, int status);

using Handler = std::function<void(Request&, Response&)>;

class Server {
 public:
  explicit Server(Handler handler);
  ~Server();

  // Binds and listens on "127.0.0.1:" + port; errors name the address.
  Error listen(const std::string& address);
  // The bound port (useful with port 0).
  int port() const;
  // Accepts connections until `shutdown`; returns the error that stopped it, or none after
  // shutdown.
  Error serve();
  // Serves one connected stream socket on the calling thread until it closes (the descriptor
  // is the server's from now on). `serve` runs this for every accepted connection; tests and
  // fuzzers hand it one end of a socket pair.
  void serve_connection(int fd);
  // Stops listening, closes idle connections and waits for running requests until `deadline`.
  void shutdown(Clock::time_point deadline);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvin::http
