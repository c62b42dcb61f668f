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

// Why a connection has ended, for a caller that tells its user in a few words.
struct Ending {
  enum class Kind {
    open,                // no failure yet (our own close is none)
    closed_by_service,   // the service's close frame; `close_code` holds its code
    dropped,             // the connection broke: end of stream, reset, timed out
    stalled,             // a write sent nothing for the write bound
    protocol_violation,  // the service broke RFC 6455
    too_large,           // a message over the read limit
  };
  Kind kind = Kind::open;
  int close_code = 0;
};

// A client WebSocket over TLS, with a thread of its own that runs the connection. `read` is
// called from one thread at a time; `write_text` may be called from any thread (messages leave
// one at a time, each whole, in the order they were handed over). Little of what is written
// waits in the kernel unsent (16 KB), and a peer that vanishes without a word is noticed
// within about 12 seconds, whatever the path.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next whole message; an error when the connection closes or fails or `ctx` ends. A
  // read ended by `ctx` leaves the connection open: the next read gets the message in flight.
  // The service's close frame fails it at once ("websocket: close CODE: REASON"), and so does
  // a protocol violation ("websocket: protocol violation: WHAT"), within half a second.
  virtual Result<std::string> read(const Context& ctx) = 0;
  // Returns once the message is out. A write that sends nothing for 10 s fails with
  // "websocket: write: i/o timeout", and so do all later ones. A write that fails for another
  // cause reports it once the connection is closed (at most a second later), so that the
  // reader, which learns the cause, speaks first.
  virtual Error write_text(std::string_view message) = 0;
  // Closes the connection; pending and later reads and writes fail. While the connection is
  // sound the service gets a close frame (1000) and then our TLS close_notify before our FIN;
  // either way the peer gets a short while (250 ms) to end its side, on the connection's
  // thread; the caller does not wait.
  virtual void close() = 0;
  // The connection's first failure; `open` while it has none.
  virtual Ending ending() = 0;
  // Runs `task` on the connection's thread and returns its result, one task at a time. Its
  // writes leave without a hand-over to another thread, and while it waits in `wait_readable`
  // the connection goes on.
  virtual Error host(const std::function<Error()>& task) = 0;
  // For the hosted task only: returns once `first` or `second` is readable (level-triggered:
  // at once when one already is), running the connection meanwhile. The task owns both
  // descriptors and passes the same two to every call.
  virtual void wait_readable(int first, int second) = 0;
};

// The service's answer to an upgrade that it refused.
struct Refusal {
  int status = 0;    // 0 when the failure came before any answer
  std::string body;  // its first 64 KB, as the service sent them: hostile input
};

// Opens wss://<api host><path_and_query> with `headers` on the upgrade request. The TCP
// connection, proxy tunnel, TLS and WebSocket handshakes together must finish within
// `handshake_limit` (and before `ctx` ends); `ctx` does not bound the open connection.
// When the service answers the upgrade but refuses it ("websocket: bad handshake"), its
// answer goes to `*refused` (when given).
Result<std::unique_ptr<WebSocket>> dial_websocket(const Context& ctx,
                                                  std::string_view path_and_query,
                                                  const std::vector<Header>& headers,
                                                  std::chrono::milliseconds handshake_limit,
                                                  Refusal* refused = nullptr);

}  // namespace quorvin::net
