// The TLS connection under both the HTTP client and the WebSocket. Private to the netclient's
// own .cpp files: it is the one header of ours that names Asio and Beast types.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <optional>
#include <string>

#include "netclient/endpoint.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvin::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection with an event loop of its own. The thread that calls `run` drives it; every
// other thread may only call `abort`.
class Conn {
 public:
  // The client TLS context for the current trust-store setting (SSL_CERT_FILE, SSL_CERT_DIR);
  // the same object while the setting stays.
  static Result<std::shared_ptr<asio::ssl::context>> tls_context();
  static Result<std::unique_ptr<Conn>> make();
  explicit Conn(std::shared_ptr<asio::ssl::context> tls);

  // True while the peer has sent nothing and not closed: an idle connection fit for reuse.
  bool idle_and_open();

  // Runs the event loop until no operation is left.
  void run();
  // Closes the socket, which fails the operation under way and every later one.
  void abort();
  bool aborted() const { return aborted_.load(); }
  // Aborts when `ctx` ends, for as long as the registration is kept.
  [[nodiscard]] Context::Registration abort_on_done(const Context& ctx);

  asio::io_context io;
  std::shared_ptr<asio::ssl::context> tls;
  TlsStream stream;
  std::string verify_failure;  // why the peer's certificate was refused

 private:
  std::atomic<bool> aborted_{false};
};

// TCP to `target` (through the proxy that the environment names for it), then TLS with the
// peer's certificate and host name verified. The error names the failed step; it is `ctx`'s own
// error when `ctx` ended first.
Error connect(Conn& c, const Context& ctx, const HostPort& target);
// The same with the proxy already chosen (proxy_for).
Error connect(Conn& c, const Context& ctx, const HostPort& target,
              const std::optional<Proxy>& proxy);

// A network failure as text: the system's message with a lower-case first letter.
std::string describe(const boost::system::error_code& ec);

}  // namespace quorvin::net::detail
