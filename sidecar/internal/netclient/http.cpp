// HTTPS POST, whole or streamed. A connection whose answer was read to its end waits in a small
// pool for the next request to the same place, which then skips the TCP and TLS handshakes.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <deque>
#include <mutex>

#include "netclient/client.hpp"
#include "netclient/transport.hpp"

namespace quorvin::net {
namespace {

namespace http = detail::beast::http;
namespace ssl = detail::asio::ssl;
using boost::system::error_code;

// An answer read whole is held in memory; this keeps a runaway answer from taking all of it.
constexpr std::uint64_t kWholeBodyLimit = 64ull << 20;

// RFC 9110 section 5.5: a field value holds no CR, LF or NUL; a name is a token.
Error check_header(const Header& h) {
  bool bad_name = h.name.empty();
  for (unsigned char c : h.name) {
    if (c <= ' ' || c >= 0x7f || c == ':') bad_name = true;
  }
  if (bad_name) return Error("net/http: invalid header field name \"" + h.name + "\"");
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return Error("net/http: invalid header field value for \"" + h.name + "\"");
    }
  }
  return {};
}

// Idle connections, at most a few per place and for a while, as an HTTP client keeps them.
class Pool {
 public:
  static Pool& instance() {
    static Pool* pool = new Pool();  // never destroyed: requests may run while the program ends
    return *pool;
  }

  std::unique_ptr<detail::Conn> take(const std::string& key) {
    std::unique_ptr<detail::Conn> found;
    std::lock_guard lock(mu_);
    prune();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->key != key) continue;
      auto conn = std::move(it->conn);
      idle_.erase(std::next(it).base());
      // The server may have closed it while it waited.
      if (conn->idle_and_open()) return conn;
      return nullptr;
    }
    return nullptr;
  }

  void put(std::string key, std::unique_ptr<detail::Conn> conn) {
    std::lock_guard lock(mu_);
    prune();
    std::size_t same = 0;
    for (const auto& e : idle_) same += e.key == key ? 1 : 0;
    if (same >= kPerPlace) {
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->key == key) {
          idle_.erase(it);
          break;
        }
      }
    }
    idle_.push_back({std::move(key), std::move(conn), Clock::now()});
  }

 private:
  static constexpr std::size_t kPerPlace = 4;
  static constexpr auto kIdleLimit = std::chrono::seconds(90);
  struct Entry {
    std::string key;
    std::unique_ptr<detail::Conn> conn;
    Clock::time_point since;
  };
  void prune() {
    auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front().since > kIdleLimit) idle_.pop_front();
  }
  std::mutex mu_;
  std::deque<Entry> idle_;
};

Result<HttpResponse> exchange(const Context& ctx, std::string_view path,
                              const std::vector<Header>& headers, std::string_view body,
                              const std::function<bool(std::string_view)>* on_data) {
  const std::string host_text = api_host();
  const std::string url = "https://" + host_text + std::string(path);
  auto fail = [&](const Error& cause) { return Error::wrap("Post \"" + url + "\": ", cause); };

  auto target = detail::split_host_port(host_text, "443");
  if (!target) return fail(target.error());
  for (const auto& h : headers) {
    if (auto err = check_header(h)) return fail(err);
  }
  if (ctx.done()) return fail(ctx.err());
  auto proxy = detail::proxy_for(*target);
  if (!proxy) return fail(proxy.error());
  auto tls = detail::Conn::tls_context();
  if (!tls) return fail(tls.error());
  // Connections are shared only between requests that would have made the same one.
  std::string key = target->joined() + '\n' + (*proxy ? (*proxy)->identity() : "") + '\n' +
                    std::to_string(reinterpret_cast<std::uintptr_t>(tls->get()));
  std::unique_ptr<detail::Conn> conn = Pool::instance().take(key);
  const bool reused = conn != nullptr;
  if (!reused) conn = std::make_unique<detail::Conn>(*tls);
  detail::Conn& c = *conn;
  std::optional<Context::Registration> watch = c.abort_on_done(ctx);
  if (!reused) {
    if (auto err = detail::connect(c, ctx, *target, *proxy)) return fail(err);
  }

  http::request<http::string_body> req{http::verb::post, std::string(path), 11};
  req.set(http::field::host, host_text);
  for (const auto& h : headers) req.set(h.name, h.value);
  req.body() = std::string(body);
  req.prepare_payload();
  error_code ec;
  http::async_write(c.stream, req, [&](const error_code& e, std::size_t) { ec = e; });
  c.run();
  if (c.aborted()) return fail(ctx.err());
  if (ec) return fail(Error("write: " + detail::describe(ec)));

  detail::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  http::async_read_header(c.stream, buffer, parser,
                          [&](const error_code& e, std::size_t) { ec = e; });
  c.run();
  if (c.aborted()) return fail(ctx.err());
  if (ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) {
    return fail(Error("the server closed the connection before answering"));
  }
  if (ec) return fail(Error("reading the answer: " + detail::describe(ec)));

  HttpResponse out;
  out.status = parser.get().result_int();
  const bool streaming = on_data != nullptr && out.status == 200;
  char piece[16 * 1024];
  while (!parser.is_done()) {
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    http::async_read_some(c.stream, buffer, parser,
                          [&](const error_code& e, std::size_t) { ec = e; });
    c.run();
    if (c.aborted()) return fail(ctx.err());
    if (ec == http::error::need_buffer) ec = {};
    // A server that ends the body by closing often skips TLS's close_notify.
    if (ec == ssl::error::stream_truncated && parser.need_eof()) {
      ec = {};
      parser.put_eof(ec);
    }
    if (ec) {
      Error broke = ec == http::error::partial_message || ec == ssl::error::stream_truncated ||
                            ec == detail::asio::error::eof
                        ? Error("unexpected EOF")
                        : Error("reading the answer: " + detail::describe(ec));
      if (streaming) return fail(broke);
      // A body read whole that breaks off leaves what arrived; the connection is not reused.
      out.cut = fail(broke);
      return out;
    }
    std::string_view got(piece, sizeof piece - parser.get().body().size);
    if (got.empty()) continue;
    if (streaming) {
      if (!(*on_data)(got)) return out;  // the rest is unread: the connection goes
    } else {
      if (out.body.size() + got.size() > kWholeBodyLimit) {
        return fail(Error("the answer's body is over 64 MiB"));
      }
      out.body.append(got);
    }
  }
  watch.reset();
  if (parser.keep_alive() && buffer.size() == 0 && !c.aborted()) {
    Pool::instance().put(std::move(key), std::move(conn));
  }
  return out;
}

}  // namespace

Result<HttpResponse> post(const Context& ctx, std::string_view path,
                          const std::vector<Header>& headers, std::string_view body) {
  return exchange(ctx, path, headers, body, nullptr);
}

Result<HttpResponse> post_stream(const Context& ctx, std::string_view path,
                                 const std::vector<Header>& headers, std::string_view body,
                                 const std::function<bool(std::string_view)>& on_data) {
  return exchange(ctx, path, headers, body, &on_data);
}

}  // namespace quorvin::net
