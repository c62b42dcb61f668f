// One thread per connection over plain sockets; Beast's incremental parser reads the requests.
// poll() with deadlines gives the header time limit, and an eventfd wakes every waiting
// connection at shutdown.
#include "httpserve/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "httpserve/text.hpp"
#include "text/text.hpp"

namespace quorvin::http {
namespace beast_http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto kHeaderLimit = std::chrono::seconds(5);
// 1 MiB, used both as the parser's own header limit and as the cap on unparsed bytes in the
// connection's buffer.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// Fills a Request from the parser's callbacks; body bytes go to `sink` when one is set.
class RequestParser final : public beast_http::basic_parser<true> {
 public:
  // With eager off the parser stops after the header, so body bytes stay in the connection's
  // buffer until a handler asks for them. The parser keeps a reference to req, which must outlive
  // it.
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);  // the handler decides how much body it reads
    eager(false);
  }
  // Without a sink, body bytes are consumed and dropped.
  std::string* sink = nullptr;

 private:
  void on_request_impl(beast_http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    // "/a?b=1" gives path "/a" and query "b=1". Without a question mark the position is npos and
    // the whole target becomes the path.
    auto q = req_.target.find('?');
    req_.path = req_.target.substr(0, q);
    req_.query = q == std::string::npos ? "" : req_.target.substr(q + 1);
    req_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(beast_http::field, boost::beast::string_view name,
                     boost::beast::string_view value, error_code&) override {
    // Repeated names are kept as separate entries, which header_values relies on.
    req_.headers.emplace_back(std::string(name.data(), name.size()),
                              std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    if (sink) sink->append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code&) override {
    if (sink) sink->append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
};

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// send may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL turns a
// vanished peer into an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// errno as text in the usual lower-case form ("address already in use").
std::string errno_text(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

}  // namespace

// State shared by the accept loop, the connection threads and shutdown. mu guards the two
// counters, and cv is notified when either falls; stopping is atomic because the loops read it
// without the lock. shutdown waits for active to reach zero, the destructor for connections.
struct Server::Impl {
  Handler handler;
  int listen_fd = -1;
  int wake_fd = -1;  // readable once shutdown starts
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;       // requests inside the handler
  int connections = 0;  // connection threads still running
  Context base = Context::background();
  std::function<void()> cancel_base;

  explicit Impl(Handler h) : handler(std::move(h)) {
    auto [ctx, cancel] = Context::background().with_cancel();
    base = ctx;
    cancel_base = cancel;
  }
  // Serves `fd` until it closes, then uncounts it (the caller counted it).
  void serve_counted(int fd);
};

// One accepted connection, served on its own thread.
class Connection {
 public:
  Connection(Server::Impl& srv, int fd) : srv_(srv), fd_(fd) {}

  // Serves requests one after another on the same socket until one of them asks for the close or
  // shutdown begins.
  void serve() {
    bool first = true;
    while (!srv_.stopping) {
      if (!serve_one(first)) break;
      first = false;
    }
    // After a takeover fd_ is -1 and the socket belongs to the handler's side.
    if (fd_ >= 0) ::close(fd_);
  }

  // Feeds the parser from buf_ first and from the socket only when more is needed. The result is
  // empty when there is no body or it was already read to its end.
  Result<std::string> read_body(std::size_t limit) {
    std::string out;
    if (!parser_ || parser_->is_done()) return out;
    // The sink points at a local string, so it must be unset again before returning.
    parser_->sink = &out;
    parser_->eager(true);
    Error err;
    // The limit is checked between parser steps, so out may overshoot and is cut at the end. With
    // a limit of 10 and a 25-byte body taken in one step, 10 bytes are returned and the body still
    // counts as read.
    while (!parser_->is_done() && out.size() < limit) {
      if (!buf_.empty()) {
        error_code ec;
        auto n = parser_->put(boost::asio::const_buffer(buf_.data(), buf_.size()), ec);
        buf_.erase(0, n);
        if (ec && ec != beast_http::error::need_more) {
          err = Error("http: invalid request body: " + ec.message());
          break;
        }
        // Parse on while it makes progress; an unfinished piece (a chunk header cut in two)
        // stays in the buffer until more bytes arrive.
        if (!ec && n > 0) continue;
      }
      int r = read_more(std::nullopt);
      if (r == 0) {
        error_code ec;
        // The client sent its end of stream; that is accepted only if the parser then holds the
        // message to be complete.
        parser_->put_eof(ec);
        if (ec || !parser_->is_done()) err = Error("unexpected EOF");
        break;
      }
      if (r < 0) {
        err = Error("http: connection closed while reading the body");
        break;
      }
    }
    parser_->sink = nullptr;
    // Unread body bytes would be taken for the start of the next request, so the flag makes
    // serve_one close the connection.
    if (!parser_->is_done()) body_left_ = true;
    if (err) {
      body_left_ = true;
      return err;
    }
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  // Clearing fd_ keeps serve from closing the socket, and the flag keeps serve_one from writing a
  // response to it.
  int hijack() {
    hijacked_ = true;
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  // Reads into buf_. >0 bytes read, 0 end of stream, -1 timeout, failure or shutdown.
  int read_more(std::optional<Clock::time_point> deadline) {
    char tmp[16384];
    for (;;) {
      int timeout_ms = -1;
      if (deadline) {
        // Worked out anew in each round, so an interrupted poll cannot stretch the deadline. Less
        // than a millisecond left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return -1;
        timeout_ms = static_cast<int>(left.count());
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {srv_.wake_fd, POLLIN, 0}};
      // While a handler reads the body, shutdown must not cut the request short.
      int nfds = in_handler_ ? 1 : 2;
      int pr = ::poll(fds, nfds, timeout_ms);
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return -1;
      if (pr == 0) return -1;
      // Shutdown wins even when request bytes are ready at the same moment.
      if (nfds == 2 && (fds[1].revents & POLLIN)) return -1;
      // The socket's poll flags are not examined: a hang-up or socket error shows in the result of
      // recv.
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return -1;
      if (n == 0) return 0;
      buf_.append(tmp, static_cast<std::size_t>(n));
      return static_cast<int>(n);
    }
  }

  // For requests refused before the handler runs. There is no Content-Length, so the close that
  // follows marks the end of the body.
  void answer_and_close(int status, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    out += body;
    send_all(fd_, out);
  }

  // Serves one request; false when the connection is to be closed (or was taken over).
  bool serve_one(bool first) {
    Request req;
    req.conn_ = this;
    req.ctx_ = srv_.base;
    RequestParser parser(req);
    parser_ = &parser;
    body_left_ = false;
    // The parser lives on this stack frame, so parser_ is cleared on every way out.
    struct Reset {
      Connection* c;
      ~Reset() { c->parser_ = nullptr; }
    } reset{this};

    // The first request must arrive within the limit; later ones may idle, but once their first
    // byte is in, the rest of the header must follow within the limit.
    std::optional<Clock::time_point> deadline;
    if (first) deadline = Clock::now() + kHeaderLimit;
    // Bytes left in buf_ after the previous request already belong to this one, so its time starts
    // now.
    if (!first && !buf_.empty()) deadline = Clock::now() + kHeaderLimit;
    while (!parser.is_header_done()) {
      if (!buf_.empty()) {
        error_code ec;
        auto n = parser.put(boost::asio::const_buffer(buf_.data(), buf_.size()), ec);
        // Only what the parser consumed is removed; an unfinished part stays and is offered again
        // together with the next bytes.
        buf_.erase(0, n);
        if (ec == beast_http::error::need_more) {
          if (buf_.size() > kMaxHeaderBytes) {
            answer_and_close(431, "431 Request Header Fields Too Large");
            return false;
          }
        } else if (ec == beast_http::error::header_limit) {
          answer_and_close(431, "431 Request Header Fields Too Large");
          return false;
        } else if (ec) {
          answer_and_close(400, "400 Bad Request");
          return false;
        }
        // Leaving here matters: read_more would wait for bytes that a client with a complete
        // request has no reason to send.
        if (parser.is_header_done()) break;
      }
      int r = read_more(deadline);
      if (r <= 0) return false;  // closed, timed out or shutting down: nothing to answer
      // Reached with no deadline only on a reused connection that sat idle; its first bytes have
      // just arrived.
      if (!deadline) deadline = Clock::now() + kHeaderLimit;
    }

    // HTTP/1.1 makes Host mandatory, while a 1.0 request may leave it out.
    if (req.version >= 11 && !req.has_header("Host")) {
      answer_and_close(400, "400 Bad Request: missing required Host header");
      return false;
    }
    // The client's wish. The conditions after the handler can only turn it off.
    bool keep_alive = parser.keep_alive();

    Response res;
    {
      std::lock_guard lock(srv_.mu);
      ++srv_.active;
    }
    // From here read_more ignores the wake descriptor, so a body can still be read in full while
    // shutdown waits for this request.
    in_handler_ = true;
    srv_.handler(req, res);
    in_handler_ = false;
    {
      std::lock_guard lock(srv_.mu);
      --srv_.active;
    }
    srv_.cv.notify_all();
    // Must come before any write, since fd_ no longer names a socket.
    if (hijacked_) return false;
    if (!parser.is_done()) body_left_ = true;
    if (body_left_ || srv_.stopping) keep_alive = false;
    return write_response(req, res, keep_alive) && keep_alive;
  }

  // Writes the handler's headers in their order and adds the framing itself: length, connection
  // header and, for a body without one, a default type. False when the send fails, which also ends
  // the connection.
  bool write_response(const Request& req, Response& res, bool keep_alive) {
    std::string out =
        "HTTP/1.1 " + std::to_string(res.status) + " " + status_text(res.status) + "\r\n";
    bool has_type = false;
    for (const auto& [k, v] : res.headers) {
      if (equal_fold(k, "Content-Type")) has_type = true;
      out += k + ": " + v + "\r\n";
    }
    // Responses with these statuses carry neither a body nor a length, so a body set by the
    // handler is not sent.
    bool bodiless = res.status == 204 || res.status == 304 || res.status < 200;
    if (!bodiless) {
      if (!has_type && !res.body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
      // HEAD gets the length of the body it would have had, but not the body.
      out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    }
    if (!keep_alive) {
      out += "Connection: close\r\n";
    } else if (req.version < 11) {
      // HTTP/1.0 closes by default, so staying open has to be stated.
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (!bodiless && req.method != "HEAD") out += res.body;
    return send_all(fd_, out);
  }

  Server::Impl& srv_;
  int fd_;
  // Outlives the single request: what arrived beyond its end is the start of the next one.
  std::string buf_;
  RequestParser* parser_ = nullptr;
  bool body_left_ = false;
  bool hijacked_ = false;
  bool in_handler_ = false;
};

void Server::Impl::serve_counted(int fd) {
  Connection(*this, fd).serve();
  // Held until the function returns, so the destructor cannot see zero and free this object before
  // notify_all is done.
  std::lock_guard lock(mu);
  --connections;
  cv.notify_all();
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equal_fold(k, name)) return v;
  }
  return {};
}

// Tells a header sent with an empty value from an absent one, which header cannot do.
bool Request::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equal_fold(k, name)) return true;
  }
  return false;
}

std::vector<std::string> Request::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (equal_fold(k, name)) out.push_back(v);
  }
  return out;
}

std::string Request::query_value(std::string_view key) const {
  auto v = query_first(query, key);
  return v ? std::string(text::trim_space(*v)) : std::string();
}

Result<std::string> Request::read_body(std::size_t limit) {
  // A request built without a connection has an empty body; hijack answers -1 for it.
  if (!conn_) return std::string();
  return conn_->read_body(limit);
}

int Request::hijack() {
  return conn_ ? conn_->hijack() : -1;
}

void Response::set_header(std::string name, std::string value) {
  // Names are compared without case, so setting "content-type" also removes an earlier
  // "Content-Type".
  std::erase_if(headers, [&](const auto& h) { return equal_fold(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

void error(Response& w, std::string_view message, int status) {
  w.status = status;
  w.set_header("Content-Type", "text/plain; charset=utf-8");
  w.set_header("X-Content-Type-Options", "nosniff");
  w.body.assign(message);
  w.body += '\n';
}

Server::Server(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Does not start a shutdown itself: without an earlier call to shutdown, an idle kept-alive
// connection holds up this wait. wake_fd is closed last because connection threads poll it until
// they end.
Server::~Server() {
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  // Connection threads still running keep using impl_: wait for them.
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->connections == 0; });
  lock.unlock();
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

Error Server::listen(const std::string& address) {
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  std::string port_text = colon == std::string::npos ? "" : address.substr(colon + 1);
  long port = 0;
  if (!port_text.empty()) {
    // The length and digit tests run before stol, which therefore sees at most 99999 and cannot
    // throw.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        (port = std::stol(port_text)) > 65535) {
      return Error("listen tcp: address " + address + ": invalid port");
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Takes only a numeric IPv4 address; a name such as "localhost" is refused, as nothing is looked
  // up.
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return Error("listen tcp: address " + address + ": invalid host");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("listen tcp ") + address + ": socket: " + errno_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The message is built before close, which may overwrite errno.
    Error e(std::string("listen tcp ") + address + ": bind: " + errno_text(errno));
    ::close(fd);
    return e;
  }
  if (::listen(fd, 128) != 0) {
    Error e(std::string("listen tcp ") + address + ": listen: " + errno_text(errno));
    ::close(fd);
    return e;
  }
  impl_->listen_fd = fd;
  return {};
}

// Asks the socket itself, so a port picked by the system is reported too; 0 when not listening.
int Server::port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (impl_->listen_fd < 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return 0;
  }
  return ntohs(sa.sin_port);
}

Error Server::serve() {
  Impl& s = *impl_;
  for (;;) {
    pollfd fds[2] = {{s.listen_fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    // Tested ahead of the poll result, so a connection that arrives together with the wake-up is
    // not accepted. The loop closes the listening socket itself, on the thread that uses it.
    if (s.stopping) {
      ::close(s.listen_fd);
      s.listen_fd = -1;
      return {};
    }
    if (pr < 0) return Error(std::string("accept: ") + errno_text(errno));
    int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Here ECONNABORTED means that the client gave up before it was accepted, which is no reason
      // to stop the server.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (errno == EMFILE || errno == ENFILE) {  // out of descriptors: back off, as servers do
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return Error(std::string("accept: ") + errno_text(errno));
    }
    set_nodelay(fd);
    // Counted before the thread starts, so that the destructor waits for it.
    {
      std::lock_guard lock(s.mu);
      ++s.connections;
    }
    std::thread([&s, fd] { s.serve_counted(fd); }).detach();
  }
}

// Counted like an accepted connection, because serve_counted takes one off at the end.
void Server::serve_connection(int fd) {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->connections;
  }
  impl_->serve_counted(fd);
}

// The flag is set before the wake-up, so a thread that wakes finds it set. The wait covers running
// handlers only, and a missed deadline is not reported.
void Server::shutdown(Clock::time_point deadline) {
  Impl& s = *impl_;
  s.stopping = true;
  std::uint64_t one = 1;
  // Nobody reads the eventfd, so it stays readable and wakes every poller, including one that
  // starts to wait later.
  [[maybe_unused]] auto n = ::write(s.wake_fd, &one, sizeof one);
  std::unique_lock lock(s.mu);
  s.cv.wait_until(lock, deadline, [&] { return s.active == 0; });
  lock.unlock();
  // Comes after the wait, so handlers get until the deadline to finish before the context they
  // share is ended.
  s.cancel_base();
}

}  // namespace quorvin::http
