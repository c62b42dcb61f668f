// The TLS connection under both the HTTP client and the WebSocket. Private to the netclient's
// own .cpp files: it is the one header of ours that names Asio and Beast types.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <functional>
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
using boost::system::error_code;

// The layer under the service's TLS: the TCP connection itself, or, through an https:// proxy,
// the TLS connection to the proxy whose CONNECT tunnel carries the service's TLS.
class TunnelLayer {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using lowest_layer_type = tcp::socket;
  using ProxyTls = asio::ssl::stream<beast::tcp_stream&>;

  explicit TunnelLayer(asio::io_context& io) : tcp_(io) {}

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return tcp_; }
  const beast::tcp_stream& next_layer() const noexcept { return tcp_; }
  lowest_layer_type& lowest_layer() noexcept { return tcp_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return tcp_.socket(); }
  // From here on every byte goes through `tls`, which runs over next_layer().
  void carry_over(std::unique_ptr<ProxyTls> tls) { proxy_tls_ = std::move(tls); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    auto start = [this](auto handler, const Buffers& b) {
      if (proxy_tls_) {
        proxy_tls_->async_read_some(b, std::move(handler));
      } else {
        tcp_.async_read_some(b, std::move(handler));
      }
    };
    return asio::async_initiate<Token, void(error_code, std::size_t)>(start, token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto start = [this](auto handler, const Buffers& b) {
      auto noted = [this, h = std::move(handler)](const error_code& ec, std::size_t n) mutable {
        if (n > 0) wrote_at_ = std::chrono::steady_clock::now();
        std::move(h)(ec, n);
      };
      if (proxy_tls_) {
        proxy_tls_->async_write_some(b, std::move(noted));
      } else {
        tcp_.async_write_some(b, std::move(noted));
      }
    };
    return asio::async_initiate<Token, void(error_code, std::size_t)>(start, token, buffers);
  }
  // When an asynchronous write last sent bytes: how a writer tells a stalled peer from a slow one.
  std::chrono::steady_clock::time_point wrote_at() const { return wrote_at_; }
  // Whether `end_tls` has ended the connection above this layer: nothing is left to wait for.
  bool ended() const { return ended_; }
  void set_ended() { ended_ = true; }
  template <class Buffers>
  std::size_t read_some(const Buffers& b, error_code& ec) {
    return proxy_tls_ ? proxy_tls_->read_some(b, ec) : tcp_.read_some(b, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, error_code& ec) {
    return proxy_tls_ ? proxy_tls_->write_some(b, ec) : tcp_.write_some(b, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    return proxy_tls_ ? proxy_tls_->read_some(b) : tcp_.read_some(b);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    return proxy_tls_ ? proxy_tls_->write_some(b) : tcp_.write_some(b);
  }

 private:
  beast::tcp_stream tcp_;
  std::unique_ptr<ProxyTls> proxy_tls_;
  std::chrono::steady_clock::time_point wrote_at_{};
  bool ended_ = false;
};

using TlsStream = beast::ssl_stream<TunnelLayer>;

// How long a close waits for the peer at each step.
inline constexpr std::chrono::milliseconds kLinger{250};

// Reads away what the peer still sends until it ends its side (or the socket fails) or `limit`
// passes, then calls `done` once, on the connection's loop. Input left unread makes the kernel
// answer our close with a reset, and a reset can cost the peer what we wrote last.
void read_away(tcp::socket& socket, std::chrono::milliseconds limit, std::function<void()> done);

// The end of the service's TLS connection under a WebSocket's closing, whoever began it (our
// close, the service's, or Beast failing the connection on a protocol violation): our TLS
// close_notify without waiting for the peer's, our FIN, then `read_away`. Each step takes at
// most kLinger, so a peer that holds TCP open and silent costs twice that. It always reports
// success: the session ends for the reason the WebSocket closed, not for how the TLS ended.
void end_tls(TlsStream& stream, asio::any_completion_handler<void(error_code)> done);

// Beast ends a WebSocket's connection through `async_teardown`, found by argument-dependent
// lookup; this overload is more specialised than Beast's own for every ssl_stream.
template <class TeardownHandler>
void async_teardown(beast::role_type, TlsStream& stream, TeardownHandler&& handler) {
  end_tls(stream, std::forward<TeardownHandler>(handler));
}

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

 private:
  std::atomic<bool> aborted_{false};
};

// TCP to `target` (or through the proxy that the environment names for it: an HTTP CONNECT
// tunnel over TCP or TLS, or SOCKS5), then TLS with the peer's certificate and host name
// verified. The error names the failed step; it is `ctx`'s own
// error when `ctx` ended first.
Error connect(Conn& c, const Context& ctx, const HostPort& target);
// The same with the proxy already chosen (proxy_for).
Error connect(Conn& c, const Context& ctx, const HostPort& target,
              const std::optional<Proxy>& proxy);

// A network failure as text: the system's message with a lower-case first letter.
std::string describe(const boost::system::error_code& ec);

}  // namespace quorvin::net::detail
