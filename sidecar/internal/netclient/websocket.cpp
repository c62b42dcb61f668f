// The client WebSocket over TLS. After the handshake the connection has no thread of its own:
// the reader and the writer each drive its event loop themselves, one at a time under `mu_`,
// and wait for the socket outside the lock when their operation cannot go on yet. A write thus
// leaves on the writer's own thread, without a hand-over to another thread and back; the
// handlers of either operation may run on either caller's thread, always under `mu_`, so the
// TLS stream is never touched by two threads at once.
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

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

// Wakes one caller that waits for the socket.
class Wake {
 public:
  Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wake() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  int fd() const { return fd_; }
  void signal() const {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  void clear() const {
    std::uint64_t v = 0;
    [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

class TlsWebSocket final : public WebSocket {
 public:
  explicit TlsWebSocket(std::unique_ptr<detail::Conn> conn)
      : conn_(std::move(conn)), ws_(conn_->stream) {}

  ~TlsWebSocket() override {
    close();
    // The cancelled operations end here, so that none is left to call into this object.
    std::lock_guard lock(mu_);
    for (int i = 0; i < kSettleRounds && (read_pending_ || write_pending_); ++i) drive();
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

  Result<std::string> read(const Context& ctx) override {
    auto wake = ctx.on_done([this] { read_wake_.signal(); });
    std::unique_lock lock(mu_);
    if (!read_ready_ && !read_pending_) {
      if (closed_) return Error("websocket: use of closed connection");
      if (read_failure_) return read_failure_;
      read_pending_ = true;
      start_read();
    }
    wait_for(
        lock, [&] { return read_ready_ || read_failure_ || ctx.done(); }, POLLIN, read_wake_,
        reader_parked_);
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
    write_pending_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(message.data(), message.size()),
                    [this](const error_code& e, std::size_t) {
                      write_result_ = e;
                      write_pending_ = false;
                      if (writer_parked_) write_wake_.signal();
                    });
    wait_for(
        lock, [&] { return !write_pending_; }, POLLOUT, write_wake_, writer_parked_);
    if (write_pending_) return Error("websocket: use of closed connection");
    const error_code ec = write_result_;
    if (!ec) return {};
    if (closed_) return Error("websocket: use of closed connection");
    return Error("websocket: write: " + detail::describe(ec));
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // No closing handshake: the socket goes and every operation under way fails.
      linger_close(beast::get_lowest_layer(conn_->stream).socket());
    }
    read_wake_.signal();
    write_wake_.signal();
  }

 private:
  // Rounds of the event loop that a closed connection's operations get to finish in; each
  // round runs every handler that is ready, so they end in the first one or two.
  static constexpr int kSettleRounds = 16;

  // How long a close waits for the peer to end its side.
  static constexpr std::chrono::milliseconds kLinger{250};

  // Input left unread makes the kernel answer a close with a reset, and a reset can cost the
  // peer the messages written last (the final audio after the capture ends). So our direction
  // ends first, then what comes is read away until the peer ends too, or kLinger has passed.
  static void linger_close(detail::tcp::socket& socket) {
    error_code ec;
    socket.shutdown(detail::tcp::socket::shutdown_send, ec);
    const int fd = socket.native_handle();
    const auto limit = std::chrono::steady_clock::now() + kLinger;
    char sink[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    socket.close(ec);
  }

  // Runs every handler that is ready now, without waiting; `mu_` is held.
  void drive() {
    if (conn_->io.stopped()) conn_->io.restart();
    conn_->io.poll();
  }

  // Drives the event loop until `done` holds, waiting outside the lock for `events` on the
  // socket or for `wake` (rung when the other caller's drive has finished this operation, or
  // by the end of the reader's context) in between.
  template <typename Done>
  void wait_for(std::unique_lock<std::mutex>& lock, Done done, short events, const Wake& wake,
                bool& parked) {
    for (int settle = 0;;) {
      drive();
      if (done()) return;
      if (closed_) {
        if (++settle >= kSettleRounds) return;
        continue;
      }
      pollfd fds[2] = {{beast::get_lowest_layer(conn_->stream).socket().native_handle(), events, 0},
                       {wake.fd(), POLLIN, 0}};
      parked = true;
      lock.unlock();
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[1].revents != 0) wake.clear();
      lock.lock();
      parked = false;
    }
  }

  void start_read() {
    ws_.async_read(buffer_, [this](const error_code& ec, std::size_t) {
      read_pending_ = false;
      if (ec) {
        read_failure_ = read_error(ec);
      } else {
        message_ = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        read_ready_ = true;
      }
      if (reader_parked_) read_wake_.signal();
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

  std::mutex write_mu_;  // one writer at a time, each message whole
  std::mutex mu_;        // held while a caller drives the event loop or starts an operation
  bool closed_ = false;
  bool read_pending_ = false;
  bool read_ready_ = false;
  bool write_pending_ = false;
  error_code write_result_;
  // A caller waits for the socket outside the lock; its operation may end on the other's thread.
  bool reader_parked_ = false;
  bool writer_parked_ = false;
  Wake read_wake_, write_wake_;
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
  return std::unique_ptr<WebSocket>(std::move(socket));
}

}  // namespace quorvin::net
