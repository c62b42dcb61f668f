// Clients of the OpenAI services: HTTPS requests (whole or streamed) and a WebSocket over TLS,
// to the API host, with the peer's certificate and host name always verified and the standard
// proxy variables honoured. No Asio or Beast type crosses this header.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvin::net {

struct Header {
  std::string name;
  std::string value;
};

// The API host with an optional port: OPENAI_API_HOST when set and not empty, else
// "api.openai.com". Read at every connection.
std::string api_host();

struct HttpResponse {
  int status = 0;
  std::string body;
  // Set when a body read whole broke off part-way (the connection failed or closed early):
  // `body` then holds the bytes that arrived.
  Error cut;
};

// POST https://<api host><path> and read the whole answer. Every step is bounded by `ctx`; a
// body that breaks off is no failure of the call (see `HttpResponse::cut`), the end of `ctx`
// is.
Result<HttpResponse> post(const Context& ctx, std::string_view path,
                          const std::vector<Header>& headers, std::string_view body);

// As `post`, but when the status is 200 the body is handed to `on_data` piece by piece as it
// arrives (return false to stop reading), the result's body stays empty and a body that breaks
// off fails the call; for any other status the whole body is read into the result, as `post`
// reads it.
Result<HttpResponse> post_stream(const Context& ctx, std::string_view path,
                                 const std::vector<Header>& headers, std::string_view body,
                                 const std::function<bool(std::string_view)>& on_data);

// A client WebSocket over TLS. `read` is called from one thread at a time; `write_text` may be
// called from any thread (writers are serialised, each message leaves whole).
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next whole message; an error when the connection closes or fails or `ctx` ends. A
  // read ended by `ctx` leaves the connection open: the next read gets the message in flight.
  virtual Result<std::string> read(const Context& ctx) = 0;
  virtual Error write_text(std::string_view message) = 0;
  // Closes the connection; pending and later reads and writes fail.
  virtual void close() = 0;
};

// Opens wss://<api host><path_and_query> with `headers` on the upgrade request. The TCP
// connection, proxy tunnel, TLS and WebSocket handshakes together must finish within
// `handshake_limit` (and before `ctx` ends); `ctx` does not bound the open connection.
// When the service answers the upgrade but refuses it ("websocket: bad handshake"), its HTTP
// status goes to `*refused_status` (when given); it is 0 for failures before any answer.
Result<std::unique_ptr<WebSocket>> dial_websocket(const Context& ctx,
                                                  std::string_view path_and_query,
                                                  const std::vector<Header>& headers,
                                                  std::chrono::milliseconds handshake_limit,
                                                  int* refused_status = nullptr);

}  // namespace quorvin::net
