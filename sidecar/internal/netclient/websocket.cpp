// The client WebSocket over TLS. After the handshake a thread of the connection's own runs its
// event loop; readers and writers hand their operations to it and wait for the outcome, so the
// TLS stream is only ever touched from that one thread.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "netclient/client.hpp"
#include "netclient/transport.hpp"

namespace quorvin::net {
namespace {

namespace asio = detail::asio;
namespace beast = detail::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

class TlsWebSocket final : public WebSocket {
 public:
  explicit TlsWebSocket(std::unique_ptr<detail::Conn> conn)
      : conn_(std::move(conn)), ws_(conn_->stream) {}

  ~TlsWebSocket() override {
    close();
    if (thread_.joinable()) {
      work_->reset();
      thread_.join();
    }
  }

  // TCP, proxy tunnel, TLS and the upgrade, all bounded by `ctx`.
  Error handshake(const Context& ctx, const std::string& host_text, const detail::HostPort& target,
                  std::string_view path_and_query, const std::vector<Header>& headers,
                  int* refused_status) {
    auto watch = conn_->abort_on_done(ctx);
    if (auto err = detail::connect(*conn_, ctx, target)) return err;
    // Our own limits apply (the handshake limit, the caller's close); Beast's stay off.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    websocket::response_type res;
    error_code ec;
    ws_.async_handshake(res, host_text, std::string(path_and_query),
                        [&](const error_code& e) { ec = e; });
    conn_->run();
    if (conn_->aborted()) return ctx.err();
    if (!ec) return {};
    // The handshake's own failures come after a whole answer was read, so its status is known.
    if (ec == websocket::condition::handshake_failed) {
      if (refused_status != nullptr) *refused_status = res.result_int();
      return Error("websocket: bad handshake");
    }
    if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated) {
      return Error("websocket: handshake: connection closed by the server");
    }
    return Error("websocket: handshake: " + detail::describe(ec));
  }

  void start() {
    conn_->io.restart();
    // The loop keeps running while no operation is under way, until the destructor lets it go.
    work_.emplace(asio::make_work_guard(conn_->io));
    thread_ = std::thread([this] { conn_->io.run(); });
  }

  Result<std::string> read(const Context& ctx) override {
    auto wake = ctx.on_done([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    if (!read_ready_ && !read_pending_) {
      if (closed_) return Error("websocket: use of closed connection");
      if (read_failure_) return read_failure_;
      read_pending_ = true;
      asio::post(conn_->io, [this] { start_read(); });
    }
    cv_.wait(lock, [&] { return read_ready_ || read_failure_ || closed_ || ctx.done(); });
    if (read_ready_) {
      read_ready_ = false;
      return std::move(message_);
    }
    if (closed_) return Error("websocket: use of closed connection");
    if (read_failure_) return read_failure_;
    return ctx.err();
  }

  Error write_text(std::string_view message) override {
    std::lock_guard one_writer(write_mu_);
    std::unique_lock lock(mu_);
    if (closed_) return Error("websocket: use of closed connection");
    bool done = false;
    error_code ec;
    asio::post(conn_->io, [&] {
      ws_.text(true);
      ws_.async_write(asio::buffer(message.data(), message.size()),
                      [&](const error_code& e, std::size_t) {
                        std::lock_guard l(mu_);
                        ec = e;
                        done = true;
                        cv_.notify_all();
                      });
    });
    cv_.wait(lock, [&] { return done; });
    if (!ec) return {};
    if (closed_) return Error("websocket: use of closed connection");
    return Error("websocket: write: " + detail::describe(ec));
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
    }
    // No closing handshake: the socket goes at once and every operation under way fails.
    conn_->abort();
  }

 private:
  void start_read() {
    ws_.async_read(buffer_, [this](const error_code& ec, std::size_t) {
      std::lock_guard lock(mu_);
      read_pending_ = false;
      if (ec) {
        read_failure_ = read_error(ec);
      } else {
        message_ = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        read_ready_ = true;
      }
      cv_.notify_all();
    });
  }

  Error read_error(const error_code& ec) {
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      std::string text = "websocket: close " + std::to_string(reason.code);
      if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
      return Error(text);
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      return Error("websocket: close 1006 (abnormal closure): unexpected EOF");
    }
    return Error("websocket: read: " + detail::describe(ec));
  }

  std::unique_ptr<detail::Conn> conn_;
  websocket::stream<detail::TlsStream&> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;

  std::mutex write_mu_;  // one writer at a time, each message whole
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool read_pending_ = false;
  bool read_ready_ = false;
  std::string message_;
  Error read_failure_;
  beast::flat_buffer buffer_;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> dial_websocket(const Context& ctx,
                                                  std::string_view path_and_query,
                                                  const std::vector<Header>& headers,
                                                  std::chrono::milliseconds handshake_limit,
                                                  int* refused_status) {
  if (refused_status != nullptr) *refused_status = 0;
  const std::string host_text = api_host();
  auto target = detail::split_host_port(host_text, "443");
  if (!target) return target.error();
  for (const auto& h : headers) {
    for (char c : h.name + h.value) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return Error("websocket: invalid header field \"" + h.name + "\"");
      }
    }
  }
  auto [limited, stop] = ctx.with_timeout(handshake_limit);
  auto made = detail::Conn::make();
  if (!made) {
    stop();
    return made.error();
  }
  auto socket = std::make_unique<TlsWebSocket>(std::move(made.value()));
  Error err =
      socket->handshake(limited, host_text, *target, path_and_query, headers, refused_status);
  bool limit_passed = limited.done() && !ctx.done();
  stop();
  if (err) {
    if (ctx.done()) return ctx.err();
    if (limit_passed) {
      return Error("websocket: handshake not finished within " + duration_text(handshake_limit));
    }
    return err;
  }
  socket->start();
  return std::unique_ptr<WebSocket>(std::move(socket));
}

}  // namespace quorvin::net
