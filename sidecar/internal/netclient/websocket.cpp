// The client WebSocket over TLS. After the handshake the connection has one thread of its own
// that runs its event loop: every touch of the TLS stream happens there, in handlers of
// asynchronous operations, so each wait is the loop's own (the socket in the direction an
// operation needs, a timer, or work handed over) and none can spin. Other threads hand their
// writes over and wait for the outcome; a task hosted on the connection's thread (the audio
// sender) writes without a hand-over, and its own waits drive the loop.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "netclient/client.hpp"
#include "netclient/transport.hpp"

namespace quorvin::net {
namespace {

namespace asio = detail::asio;
namespace beast = detail::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

const char* const kClosedText = "websocket: use of closed connection";

// One message on its way out, shared by the writer that waits and the loop that writes it.
struct Outgoing {
  std::string message;
  bool done = false;
  Error result;
};

class TlsWebSocket final : public WebSocket {
 public:
  explicit TlsWebSocket(std::unique_ptr<detail::Conn> conn)
      : conn_(std::move(conn)),
        ws_(conn_->stream),
        watchdog_(conn_->io),
        linger_timer_(conn_->io),
        hold_timer_(conn_->io) {}

  ~TlsWebSocket() override {
    close();
    if (thread_.joinable()) thread_.join();
  }

  // TCP, proxy tunnel, TLS and the upgrade, all bounded by `ctx`, on the caller's thread.
  Error handshake(const Context& ctx, const std::string& host_text, const detail::HostPort& target,
                  std::string_view path_and_query, const std::vector<Header>& headers,
                  Refusal* refused) {
    auto watch = conn_->abort_on_done(ctx);
    if (auto err = detail::connect(*conn_, ctx, target)) return err;
    // Our own limits apply (the handshake limit, the write bound, the caller's close); Beast's
    // stay off, and so does its message limit: the read loop keeps one of its own.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(0);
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
      if (refused != nullptr) {
        refused->status = res.result_int();
        refused->body = res.body().substr(0, kRefusalBody);
      }
      return Error("websocket: bad handshake");
    }
    if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated) {
      return Error("websocket: handshake: connection closed by the server");
    }
    return Error("websocket: handshake: " + detail::describe(ec));
  }

  // From here on the connection's own thread runs it.
  void start() {
    bound_the_uplink();
    // The service's close frame ends the session at once: the reader learns it here, while
    // Beast answers it and ends the connection (`detail::end_tls`).
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) fail_read(close_failure());
    });
    ws_.text(true);
    conn_->io.restart();  // the handshake ran it out of work
    start_read();
    thread_ = std::thread([this] { loop(); });
  }

  Result<std::string> read(const Context& ctx) override {
    auto wake = ctx.on_done([this] {
      std::lock_guard lock(mu_);
      read_cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    read_cv_.wait(lock, [&] { return !inbox_.empty() || read_failure_ || closed_ || ctx.done(); });
    if (!inbox_.empty()) {
      std::string msg = std::move(inbox_.front());
      inbox_.pop_front();
      if (inbox_.size() + 1 == kInboxLimit && !closed_) {
        asio::post(conn_->io, [this] { start_read(); });  // the loop paused while it was full
      }
      return msg;
    }
    if (closed_) return Error(kClosedText);
    if (read_failure_) return read_failure_;
    return ctx.err();
  }

  Error write_text(std::string_view message) override {
    auto out = std::make_shared<Outgoing>();
    out->message.assign(message);
    if (std::this_thread::get_id() == thread_.get_id()) {
      // The hosted task: it writes itself and drives the loop until the message is out.
      enqueue(out);
      while (!out->done) conn_->io.run_one();
      return out->result;
    }
    std::unique_lock lock(mu_);
    if (closed_) return Error(kClosedText);
    asio::post(conn_->io, [this, out] { enqueue(out); });
    write_cv_.wait(lock, [&] { return out->done || closed_; });
    if (!out->done) return Error(kClosedText);
    return out->result;
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      read_cv_.notify_all();
      write_cv_.notify_all();
    }
    asio::post(conn_->io, [this] { shut(); });
  }

  Ending ending() override {
    std::lock_guard lock(mu_);
    return ending_;
  }

  Error host(const std::function<Error()>& task) override {
    std::unique_lock lock(mu_);
    if (closed_ || hosted_) return Error(kClosedText);
    hosted_ = &task;
    hosted_done_ = false;
    asio::post(conn_->io, [] {});  // wakes the loop, which runs the task at its top
    host_cv_.wait(lock, [&] { return hosted_done_; });
    return hosted_result_;
  }

  void wait_readable(int first, int second) override {
    if (!fd_a_) {
      fd_a_.emplace(conn_->io, first);
      fd_b_.emplace(conn_->io, second);
    }
    // A wait that did not fire last time is still armed; only the fired one is armed again.
    auto arm = [this](asio::posix::stream_descriptor& fd, bool& armed) {
      if (armed) return;
      armed = true;
      fd.async_wait(asio::posix::descriptor_base::wait_read, [this, &armed](const error_code&) {
        armed = false;
        fd_fired_ = true;
      });
    };
    fd_fired_ = false;
    arm(*fd_a_, fd_a_armed_);
    arm(*fd_b_, fd_b_armed_);
    while (!fd_fired_) conn_->io.run_one();
  }

 private:
  // Messages read ahead of the reader; the loop stops reading while this many wait.
  static constexpr std::size_t kInboxLimit = 4;
  // The largest message taken from the service.
  static constexpr std::size_t kReadLimit = 16 * 1024 * 1024;
  // A write that sends nothing for this long fails, and the connection with it.
  static constexpr std::chrono::seconds kWriteStall{10};
  // How long a write that failed waits for the reader's report of the cause (or for the
  // close that follows it), so that the session ends with the cause and not the symptom.
  static constexpr std::chrono::seconds kHoldFailure{1};
  // How much of a refusal's body is kept.
  static constexpr std::size_t kRefusalBody = 64 * 1024;
  // Audio waiting in the kernel arrives late: at most this much waits there unsent, however
  // large the buffer grows for what is in flight.
  static constexpr int kUnsentLimit = 16 * 1024;
  // Data the peer has not acknowledged for this long ends the connection: a peer that
  // vanishes (no FIN, no reset) is noticed whatever the path's MTU, and so whatever the
  // kernel takes in before writes stop making progress.
  static constexpr std::chrono::milliseconds kUnacknowledgedLimit{12000};
  // While nothing is sent, probes ask after the peer: first after this idle time, then every
  // kProbeInterval, kProbes times.
  static constexpr int kIdleBeforeProbe = 5, kProbeInterval = 2, kProbes = 3;

  // Options of the socket under the TLS (the proxy's, through a proxy).
  void bound_the_uplink() {
    const int fd = beast::get_lowest_layer(conn_->stream).socket().native_handle();
    auto set = [fd](int level, int name, auto value) {
      ::setsockopt(fd, level, name, &value, sizeof value);
    };
    set(IPPROTO_TCP, TCP_NOTSENT_LOWAT, kUnsentLimit);
    set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<unsigned>(kUnacknowledgedLimit.count()));
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
    set(IPPROTO_TCP, TCP_KEEPIDLE, kIdleBeforeProbe);
    set(IPPROTO_TCP, TCP_KEEPINTVL, kProbeInterval);
    set(IPPROTO_TCP, TCP_KEEPCNT, kProbes);
  }

  // A failure of the connection: what callers are told, and its kind.
  struct Failure {
    Error error;
    Ending ending;
  };

  void note_ending(const Ending& e) {
    std::lock_guard lock(mu_);
    if (ending_.kind == Ending::Kind::open) ending_ = e;
  }

  // The connection's thread: a hosted task when there is one, else the loop, until the close
  // has ended the connection; then every cancelled operation ends here.
  void loop() {
    auto busy = asio::make_work_guard(conn_->io);
    for (;;) {
      const std::function<Error()>* task = nullptr;
      {
        std::lock_guard lock(mu_);
        if (hosted_ != nullptr && !hosted_done_) task = hosted_;
      }
      if (task != nullptr) {
        Error result = (*task)();
        if (fd_a_) {
          // The descriptors are the task's: handed back, not closed.
          fd_a_->release();
          fd_b_->release();
          fd_a_.reset();
          fd_b_.reset();
        }
        std::lock_guard lock(mu_);
        hosted_result_ = result;
        hosted_done_ = true;
        hosted_ = nullptr;
        host_cv_.notify_all();
        continue;
      }
      if (shut_down_) break;
      conn_->io.run_one();
    }
    busy.reset();
    conn_->io.run();
  }

  // --- reading (on the connection's thread) ---

  void start_read() {
    if (reading_ || read_failed_ || shutting_) return;
    {
      std::lock_guard lock(mu_);
      if (inbox_.size() >= kInboxLimit) return;
    }
    reading_ = true;
    ws_.async_read_some(buffer_, 64 * 1024, [this](const error_code& ec, std::size_t) {
      reading_ = false;
      if (shutting_) {
        if (close_awaits_read_) end_linger();
        return;
      }
      if (ec) {
        if (!fault_ && ec != asio::error::operation_aborted) fault_ = ec;
        return fail_read(read_failure(ec));
      }
      if (buffer_.size() > kReadLimit) {
        buffer_.consume(buffer_.size());
        return fail_read({Error("websocket: read limit exceeded"), {Ending::Kind::too_large}});
      }
      if (ws_.is_message_done()) {
        std::lock_guard lock(mu_);
        inbox_.push_back(beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
        read_cv_.notify_all();
      }
      start_read();
    });
  }

  // The read side has ended with `f`: the reader hears it, and writes from now on are held
  // for the close that follows.
  void fail_read(const Failure& f) {
    if (read_failed_ || shutting_) return;
    read_failed_ = true;
    note_ending(f.ending);
    {
      std::lock_guard lock(mu_);
      read_failure_ = f.error;
      read_cv_.notify_all();
    }
    if (!write_broken_) break_writes(f.error, false);
  }

  Failure close_failure() {
    const auto& reason = ws_.reason();
    // A close frame without a status reads as 1005, as RFC 6455 names that case.
    int code = reason.code == websocket::close_code::none ? 1005 : reason.code;
    std::string text = "websocket: close " + std::to_string(code) + close_label(code);
    if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
    return {Error(text), {Ending::Kind::closed_by_service, code}};
  }

  // The RFC 6455 name of a close code, as the log shows it after the number.
  static std::string close_label(int code) {
    static constexpr std::pair<int, const char*> kNames[] = {
        {1000, "normal"},
        {1001, "going away"},
        {1002, "protocol error"},
        {1003, "unsupported data"},
        {1005, "no status"},
        {1006, "abnormal closure"},
        {1007, "invalid payload data"},
        {1008, "policy violation"},
        {1009, "message too big"},
        {1010, "mandatory extension missing"},
        {1011, "internal server error"},
        {1015, "TLS handshake error"},
    };
    for (const auto& [number, name] : kNames) {
      if (number == code) return std::string(" (") + name + ")";
    }
    return "";
  }

  Failure read_failure(error_code ec) {
    if (ec == websocket::error::closed) return close_failure();
    // Beast has sent its close frame (1002, 1007) and ended the connection; the violation
    // is what ended the session.
    if (ec == websocket::condition::protocol_violation) {
      return {Error("websocket: protocol violation: " + detail::describe(ec)),
              {Ending::Kind::protocol_violation}};
    }
    // A read that Beast gives up because the write side failed (or that fails on the broken
    // pipe a reset leaves) has the write side's cause.
    if (fault_ && (ec == asio::error::operation_aborted || ec == asio::error::broken_pipe)) {
      ec = fault_;
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      return {Error("websocket: close 1006 (abnormal closure): unexpected EOF"),
              {Ending::Kind::dropped}};
    }
    return {Error("websocket: read: " + detail::describe(ec)), {Ending::Kind::dropped}};
  }

  // --- writing (on the connection's thread) ---

  void enqueue(const std::shared_ptr<Outgoing>& out) {
    if (shutting_) return finish(*out, Error(kClosedText));
    if (write_broken_) return hold(out);
    outbox_.push_back(out);
    if (!inflight_) start_write();
  }

  void start_write() {
    if (outbox_.empty()) return;
    inflight_ = outbox_.front();
    outbox_.pop_front();
    write_started_ = SteadyClock::now();
    if (!watchdog_armed_) arm_watchdog(write_started_ + kWriteStall);
    ws_.async_write(asio::buffer(inflight_->message),
                    [this, out = inflight_](const error_code& ec, std::size_t) {
                      if (inflight_ == out) inflight_.reset();
                      if (out->done) return;  // given up at the stall or the close
                      if (!ec) {
                        finish(*out, {});
                        return start_write();
                      }
                      if (shutting_) return finish(*out, Error(kClosedText));
                      if (!fault_) fault_ = ec;
                      note_ending({Ending::Kind::dropped});
                      break_writes(Error("websocket: write: " + detail::describe(ec)), false);
                      hold(out);
                    });
  }

  void arm_watchdog(SteadyClock::time_point at) {
    watchdog_armed_ = true;
    watchdog_.expires_at(at);
    watchdog_.async_wait([this](const error_code& ec) {
      watchdog_armed_ = false;
      if (ec || shutting_ || !inflight_ || inflight_->done) return;
      const auto progress = std::max(write_started_, conn_->stream.next_layer().wrote_at());
      if (SteadyClock::now() < progress + kWriteStall) return arm_watchdog(progress + kWriteStall);
      // The write stays with Beast until the close; its writer hears now.
      const Error stalled("websocket: write: i/o timeout");
      note_ending({Ending::Kind::stalled});
      finish(*inflight_, stalled);
      break_writes(stalled, true);
    });
  }

  // No write goes out any more: the queued ones fail with `why`, at once when the cause is
  // the write side's own (a stall), else after the hold.
  void break_writes(Error why, bool at_once) {
    write_broken_ = std::move(why);
    fail_at_once_ = at_once;
    for (auto& out : outbox_) hold(out);
    outbox_.clear();
  }

  // A failed write waits for the close (or kHoldFailure) before its writer hears, unless the
  // cause is its own.
  void hold(const std::shared_ptr<Outgoing>& out) {
    if (fail_at_once_) return finish(*out, write_broken_);
    held_.push_back(out);
    if (held_.size() == 1) {
      hold_timer_.expires_after(kHoldFailure);
      hold_timer_.async_wait([this](const error_code&) { release_held(); });
    }
  }

  void release_held() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& out : held) finish(*out, write_broken_);
  }

  void finish(Outgoing& out, Error result) {
    if (out.done) return;
    std::lock_guard lock(mu_);
    out.result = std::move(result);
    out.done = true;
    write_cv_.notify_all();
  }

  // --- closing (on the connection's thread) ---

  // While the connection is sound, our close is Beast's closing handshake: a close frame
  // (1000), the service's answer, then `detail::end_tls` (our close_notify, our FIN, what
  // comes read away), so that the service ends the session at once. When the service has
  // closed it or broken the protocol, Beast's own closing is under way in the read, and its
  // end ends ours (and when it has ended, nothing is left to do); after a write stalled
  // nothing can leave, so our direction just ends and what comes is read away. Either way
  // our close takes at most kLinger.
  void shut() {
    shutting_ = true;
    watchdog_.cancel();
    hold_timer_.cancel();
    for (auto& out : outbox_) finish(*out, Error(kClosedText));
    outbox_.clear();
    if (inflight_) finish(*inflight_, Error(kClosedText));
    for (auto& out : held_) finish(*out, write_broken_ ? write_broken_ : Error(kClosedText));
    held_.clear();
    linger_timer_.expires_after(detail::kLinger);
    linger_timer_.async_wait([this](const error_code& ec) {
      if (!ec) end_linger();
    });
    if (ws_.is_open() && !write_broken_) {
      ws_.async_close(websocket::close_code::normal, [this](const error_code&) { end_linger(); });
      return;
    }
    if (reading_ && !ws_.is_open()) {
      close_awaits_read_ = true;
      return;
    }
    if (conn_->stream.next_layer().ended()) return end_linger();
    auto& socket = beast::get_lowest_layer(conn_->stream).socket();
    error_code ec;
    socket.cancel(ec);
    socket.shutdown(detail::tcp::socket::shutdown_send, ec);
    detail::read_away(socket, detail::kLinger, [this] { end_linger(); });
  }

  void end_linger() {
    if (shut_down_) return;
    shut_down_ = true;
    error_code ec;
    linger_timer_.cancel();
    beast::get_lowest_layer(conn_->stream).socket().close(ec);
  }

  std::unique_ptr<detail::Conn> conn_;
  websocket::stream<detail::TlsStream&> ws_;
  std::thread thread_;

  // Shared with the callers' threads, under `mu_`.
  std::mutex mu_;
  std::condition_variable read_cv_, write_cv_, host_cv_;
  bool closed_ = false;
  std::deque<std::string> inbox_;
  Error read_failure_;
  Ending ending_;
  const std::function<Error()>* hosted_ = nullptr;
  bool hosted_done_ = false;
  Error hosted_result_;

  // The connection's thread only.
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_failed_ = false;
  std::deque<std::shared_ptr<Outgoing>> outbox_;
  std::shared_ptr<Outgoing> inflight_;
  std::vector<std::shared_ptr<Outgoing>> held_;
  Error write_broken_;
  bool fail_at_once_ = false;
  error_code fault_;  // the first failure of the connection in either direction
  SteadyClock::time_point write_started_;
  asio::steady_timer watchdog_;
  bool watchdog_armed_ = false;
  asio::steady_timer linger_timer_;
  asio::steady_timer hold_timer_;
  bool shutting_ = false;
  bool close_awaits_read_ = false;  // Beast's closing in the read ends our close
  bool shut_down_ = false;
  std::optional<asio::posix::stream_descriptor> fd_a_, fd_b_;
  bool fd_a_armed_ = false, fd_b_armed_ = false;
  bool fd_fired_ = false;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> dial_websocket(const Context& ctx,
                                                  std::string_view path_and_query,
                                                  const std::vector<Header>& headers,
                                                  std::chrono::milliseconds handshake_limit,
                                                  Refusal* refused) {
  if (refused != nullptr) *refused = {};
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
  Error err = socket->handshake(limited, host_text, *target, path_and_query, headers, refused);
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
