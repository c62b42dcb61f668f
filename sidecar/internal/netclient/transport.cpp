#include "netclient/transport.hpp"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/env.hpp"

namespace quorvin::net::detail {
namespace ssl = asio::ssl;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Building a client context reads the whole trust store, so it is built once per trust-store
// setting and shared; OpenSSL allows one context under many connections.
Result<std::shared_ptr<ssl::context>> client_tls_context() {
  static std::mutex mu;
  static std::string cached_key;
  static std::shared_ptr<ssl::context> cached;
  std::string key = env::get("SSL_CERT_FILE") + '\n' + env::get("SSL_CERT_DIR");
  std::lock_guard lock(mu);
  if (cached && key == cached_key) return cached;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return Error("tls: loading the trust store: " + describe(ec));
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error("tls: " + describe(ec));
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  cached = ctx;
  cached_key = key;
  return ctx;
}

// The name lookup runs on a thread of its own, so that the end of the context does not have to
// wait for a resolver that is slow to answer; a lookup that is given up ends by itself.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<tcp::endpoint> endpoints;
};

Result<std::vector<tcp::endpoint>> lookup(const Context& ctx, const HostPort& where) {
  error_code ec;
  auto address = asio::ip::make_address(where.host, ec);
  if (!ec)
    return std::vector<tcp::endpoint>{
        {address, static_cast<unsigned short>(std::stoul(where.port))}};

  auto state = std::make_shared<Lookup>();
  std::thread([state, host = where.host, port = where.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::vector<tcp::endpoint> found;
    for (addrinfo* ai = rc == 0 ? list : nullptr; ai != nullptr; ai = ai->ai_next) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      found.push_back(ep);
    }
    if (list != nullptr) ::freeaddrinfo(list);
    std::lock_guard lock(state->mu);
    state->done = true;
    state->rc = rc;
    state->endpoints = std::move(found);
    state->cv.notify_all();
  }).detach();

  auto wake = ctx.on_done([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done || ctx.done(); });
  if (!state->done) return ctx.err();
  if (state->rc != 0) {
    return Error("dial tcp: lookup " + where.host + ": " + ::gai_strerror(state->rc));
  }
  if (state->endpoints.empty()) return Error("dial tcp: lookup " + where.host + ": no such host");
  return std::move(state->endpoints);
}

Error tcp_connect(Conn& c, const Context& ctx, const HostPort& where) {
  auto endpoints = lookup(ctx, where);
  if (!endpoints) return endpoints.error();
  if (c.aborted()) return ctx.err();
  error_code ec;
  beast::get_lowest_layer(c.stream).async_connect(
      *endpoints, [&](const error_code& e, const tcp::endpoint&) { ec = e; });
  c.run();
  if (c.aborted()) return ctx.err();
  if (ec) return Error("dial tcp " + where.joined() + ": connect: " + describe(ec));
  // Small frames must not wait for delayed acknowledgements.
  beast::get_lowest_layer(c.stream).socket().set_option(tcp::no_delay(true), ec);
  return {};
}

// Runs one asynchronous step on the connection's loop and gives its error (at least
// operation_aborted when the connection was aborted meanwhile).
template <typename Start>
error_code step(Conn& c, Start&& start) {
  error_code ec;
  start([&ec](const error_code& e, std::size_t = 0) { ec = e; });
  c.run();
  if (c.aborted() && !ec) ec = asio::error::operation_aborted;
  return ec;
}

// RFC 9110 section 9.3.6: CONNECT host:port, then the tunnel carries the TLS connection.
// `stream` is the TCP connection to an http:// proxy or the TLS one to an https:// proxy.
template <typename Stream>
Error connect_tunnel(Conn& c, const Context& ctx, Stream& stream, const Proxy& proxy,
                     const HostPort& target) {
  std::string request =
      "CONNECT " + target.joined() + " HTTP/1.1\r\nHost: " + target.joined() + "\r\n";
  if (std::string auth = proxy.authorization(); !auth.empty()) {
    request += "Proxy-Authorization: " + auth + "\r\n";
  }
  request += "\r\n";
  auto ec = step(c, [&](auto done) { asio::async_write(stream, asio::buffer(request), done); });
  if (c.aborted()) return ctx.err();
  if (ec) return Error("proxyconnect tcp: " + describe(ec));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // A CONNECT answer has no body that we want; the parser must not wait for one.
  parser.skip(true);
  ec = step(c, [&](auto done) { http::async_read_header(stream, buffer, parser, done); });
  if (c.aborted()) return ctx.err();
  if (ec) return Error("proxyconnect tcp: reading the proxy's answer: " + describe(ec));
  const auto& res = parser.get();
  if (res.result_int() / 100 != 2) {
    return Error("proxyconnect tcp: CONNECT " + target.joined() + ": " +
                 std::to_string(res.result_int()) + " " + std::string(res.reason()));
  }
  if (buffer.size() != 0) return Error("proxyconnect tcp: the proxy sent data before TLS");
  return {};
}

// The reply texts of RFC 1928 section 6.
std::string socks5_reply_text(unsigned code) {
  static const char* const texts[] = {"succeeded",
                                      "general SOCKS server failure",
                                      "connection not allowed by ruleset",
                                      "network unreachable",
                                      "host unreachable",
                                      "connection refused",
                                      "TTL expired",
                                      "command not supported",
                                      "address type not supported"};
  if (code < std::size(texts)) return texts[code];
  return "unknown reply " + std::to_string(code);
}

// Where a SOCKS5 CONNECT goes: a host name for the proxy to resolve, or an address.
struct SocksTarget {
  std::string name;  // empty when `address` holds the target
  asio::ip::address address;
  unsigned short port = 0;
  std::string text() const {
    return HostPort{name.empty() ? address.to_string() : name, std::to_string(port)}.joined();
  }
};

// A connect failure that another address of the same target may not meet (RFC 1928 replies 3
// to 6).
constexpr unsigned kSocksRetryable[] = {3, 4, 5, 6};

// RFC 1928 (method negotiation, CONNECT) with RFC 1929 when the proxy URL carries a user name:
// afterwards the TCP connection to the proxy carries the TLS. `*reply` gets the proxy's reply
// code to the CONNECT (or stays 0 when it never came).
Error socks5_tunnel(Conn& c, const Context& ctx, const Proxy& proxy, const SocksTarget& to,
                    unsigned* reply) {
  auto& tcp_layer = beast::get_lowest_layer(c.stream);
  auto fail = [&](const std::string& what) { return Error("proxyconnect tcp: socks5: " + what); };
  auto send = [&](const std::string& bytes) -> Error {
    auto ec = step(c, [&](auto done) { asio::async_write(tcp_layer, asio::buffer(bytes), done); });
    if (c.aborted()) return ctx.err();
    if (ec) return fail(describe(ec));
    return {};
  };
  auto receive = [&](std::size_t n, std::string& into) -> Error {
    into.assign(n, '\0');
    auto ec = step(c, [&](auto done) { asio::async_read(tcp_layer, asio::buffer(into), done); });
    if (c.aborted()) return ctx.err();
    if (ec == asio::error::eof) return fail("the proxy closed the connection");
    if (ec) return fail("reading the proxy's answer: " + describe(ec));
    return {};
  };
  auto byte = [](const std::string& s, std::size_t i) { return static_cast<unsigned char>(s[i]); };

  // Method negotiation: no authentication, or user name and password when we have them.
  std::string hello =
      proxy.has_credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  std::string answer;
  if (auto err = send(hello)) return err;
  if (auto err = receive(2, answer)) return err;
  if (byte(answer, 0) != 5) return fail("the proxy does not speak SOCKS5");
  const unsigned method = byte(answer, 1);
  if (method == 0x02 && proxy.has_credentials) {
    if (proxy.user.size() > 255 || proxy.password.size() > 255) {
      return fail("the user name or password is longer than 255 bytes");
    }
    std::string auth = "\x01";
    auth += static_cast<char>(proxy.user.size());
    auth += proxy.user;
    auth += static_cast<char>(proxy.password.size());
    auth += proxy.password;
    if (auto err = send(auth)) return err;
    if (auto err = receive(2, answer)) return err;
    if (byte(answer, 1) != 0) return fail("the proxy refused the user name and password");
  } else if (method != 0x00) {
    return fail(proxy.has_credentials
                    ? "the proxy accepts none of the authentication methods offered"
                    : "the proxy asks for authentication (give user:password in the proxy URL)");
  }

  // CONNECT: VER CMD RSV ATYP DST.ADDR DST.PORT.
  std::string request("\x05\x01\x00", 3);
  if (!to.name.empty()) {
    if (to.name.size() > 255) return fail("the host name is longer than 255 bytes");
    request += '\x03';
    request += static_cast<char>(to.name.size());
    request += to.name;
  } else if (to.address.is_v4()) {
    request += '\x01';
    auto b = to.address.to_v4().to_bytes();
    request.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    request += '\x04';
    auto b = to.address.to_v6().to_bytes();
    request.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  request += static_cast<char>(to.port >> 8);
  request += static_cast<char>(to.port & 0xFF);
  if (auto err = send(request)) return err;
  // VER REP RSV ATYP, then the bound address, whose length the address type gives.
  if (auto err = receive(5, answer)) return err;
  if (byte(answer, 0) != 5) return fail("the proxy does not speak SOCKS5");
  *reply = byte(answer, 1);
  if (*reply != 0) return fail("CONNECT " + to.text() + ": " + socks5_reply_text(*reply));
  // The bound address (4 or 16 bytes, or a length byte and a name) whose first byte came with
  // the head, then the port.
  const unsigned type = byte(answer, 3);
  if (type != 0x01 && type != 0x03 && type != 0x04) {
    return fail("the proxy's answer has an unknown address type");
  }
  const std::size_t rest = (type == 0x01 ? 4 : type == 0x04 ? 16 : 1 + byte(answer, 4)) - 1 + 2;
  return receive(rest, answer);
}

// TLS with the peer's certificate and host name verified; `stream` is the service's TLS or the
// one to an https:// proxy.
template <typename Stream>
Error tls_handshake(Conn& c, const Context& ctx, Stream& stream, const HostPort& peer) {
  SSL* ssl_handle = stream.native_handle();
  // RFC 6066 section 3: the server name is a host name, never an address literal.
  if (!is_ip_address(peer.host)) {
    if (SSL_set_tlsext_host_name(ssl_handle, peer.host.c_str()) != 1) {
      return Error("tls: cannot set the server name \"" + peer.host + "\"");
    }
  }
  error_code ec;
  stream.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error("tls: " + describe(ec));
  // Why the peer's certificate was refused; shared, since the stream keeps the callback.
  auto verify_failure = std::make_shared<std::string>();
  auto check_name = ssl::host_name_verification(peer.host);
  stream.set_verify_callback([verify_failure, check_name, host = peer.host](
                                 bool preverified, ssl::verify_context& vc) mutable {
    X509_STORE_CTX* store = vc.native_handle();
    if (!preverified) {
      if (verify_failure->empty()) {
        *verify_failure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
      }
      return false;
    }
    if (!check_name(preverified, vc)) {
      *verify_failure = "certificate is not valid for " + host;
      return false;
    }
    return true;
  });
  ec = step(c, [&](auto done) {
    stream.async_handshake(ssl::stream_base::client, [done](const error_code& e) { done(e); });
  });
  if (c.aborted()) return ctx.err();
  if (ec) {
    if (!verify_failure->empty()) {
      return Error("tls: failed to verify certificate: x509: " + *verify_failure);
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return Error("tls: handshake: connection closed by the server");
    }
    return Error("tls: handshake: " + describe(ec));
  }
  return {};
}

// TCP to the proxy; its failure as the proxy's.
Error proxy_connect(Conn& c, const Context& ctx, const Proxy& proxy) {
  if (auto err = tcp_connect(c, ctx, proxy.address)) {
    return ctx.done() ? ctx.err() : Error::wrap("proxyconnect tcp: ", err);
  }
  return {};
}

// A SOCKS5 tunnel to `target`. With local resolution each address of the target is tried in
// turn, each over a new connection to the proxy, as a direct connection tries them.
Error socks5_connect(Conn& c, const Context& ctx, const Proxy& proxy, const HostPort& target) {
  const auto port = static_cast<unsigned short>(std::stoul(target.port));
  std::vector<SocksTarget> tries;
  error_code ec;
  auto literal = asio::ip::make_address(target.host, ec);
  if (!ec) {
    tries.push_back({"", literal, port});
  } else if (proxy.kind == Proxy::Kind::socks5h) {
    tries.push_back({target.host, {}, port});
  } else {
    auto endpoints = lookup(ctx, target);
    if (!endpoints) return endpoints.error();
    for (const auto& ep : *endpoints) tries.push_back({"", ep.address(), port});
  }
  Error last;
  for (std::size_t i = 0; i < tries.size(); ++i) {
    if (i > 0) beast::get_lowest_layer(c.stream).close();
    if (auto err = proxy_connect(c, ctx, proxy)) return err;
    unsigned reply = 0;
    last = socks5_tunnel(c, ctx, proxy, tries[i], &reply);
    if (!last || c.aborted()) return last;
    if (std::find(std::begin(kSocksRetryable), std::end(kSocksRetryable), reply) ==
        std::end(kSocksRetryable)) {
      return last;
    }
  }
  return last;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> Conn::tls_context() {
  return client_tls_context();
}

bool Conn::idle_and_open() {
  auto& socket = beast::get_lowest_layer(stream).socket();
  if (!socket.is_open() || aborted()) return false;
  pollfd p{socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

Result<std::unique_ptr<Conn>> Conn::make() {
  auto tls = client_tls_context();
  if (!tls) return tls.error();
  return std::make_unique<Conn>(std::move(tls.value()));
}

Conn::Conn(std::shared_ptr<asio::ssl::context> tls_ctx)
    : tls(std::move(tls_ctx)), stream(io, *tls) {}

void Conn::run() {
  io.restart();
  io.run();
}

void Conn::abort() {
  aborted_.store(true);
  asio::post(io, [this] { beast::get_lowest_layer(stream).close(); });
}

Context::Registration Conn::abort_on_done(const Context& ctx) {
  return ctx.on_done([this] { abort(); });
}

Error connect(Conn& c, const Context& ctx, const HostPort& target) {
  auto proxy = proxy_for(target);
  if (!proxy) return proxy.error();
  return connect(c, ctx, target, *proxy);
}

Error connect(Conn& c, const Context& ctx, const HostPort& target,
              const std::optional<Proxy>& proxy) {
  if (ctx.done()) return ctx.err();
  if (!proxy) {
    if (auto err = tcp_connect(c, ctx, target)) return err;
  } else if (proxy->kind == Proxy::Kind::socks5 || proxy->kind == Proxy::Kind::socks5h) {
    if (auto err = socks5_connect(c, ctx, *proxy, target)) return err;
  } else if (proxy->kind == Proxy::Kind::https) {
    if (auto err = proxy_connect(c, ctx, *proxy)) return err;
    auto to_proxy =
        std::make_unique<TunnelLayer::ProxyTls>(beast::get_lowest_layer(c.stream), *c.tls);
    if (auto err = tls_handshake(c, ctx, *to_proxy, proxy->address)) {
      return c.aborted() ? err : Error::wrap("proxyconnect tcp: ", err);
    }
    if (auto err = connect_tunnel(c, ctx, *to_proxy, *proxy, target)) return err;
    c.stream.next_layer().carry_over(std::move(to_proxy));
  } else {
    if (auto err = proxy_connect(c, ctx, *proxy)) return err;
    if (auto err = connect_tunnel(c, ctx, beast::get_lowest_layer(c.stream), *proxy, target)) {
      return err;
    }
  }
  return tls_handshake(c, ctx, c.stream, target);
}

namespace {

struct ReadAway : std::enable_shared_from_this<ReadAway> {
  ReadAway(tcp::socket& s, std::function<void()> d)
      : socket(s), timer(s.get_executor()), done(std::move(d)) {}

  void start(std::chrono::milliseconds limit) {
    timer.expires_after(limit);
    timer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->finish();
    });
    drain();
  }

  void drain() {
    if (over) return;
    char sink[4096];
    for (;;) {
      const ssize_t n = ::recv(socket.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return finish();
      break;
    }
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (ec) return self->finish();
      self->drain();
    });
  }

  void finish() {
    if (over) return;
    over = true;
    timer.cancel();
    error_code ignored;
    socket.cancel(ignored);
    std::exchange(done, nullptr)();
  }

  tcp::socket& socket;
  asio::steady_timer timer;
  std::function<void()> done;
  bool over = false;
};

}  // namespace

void read_away(tcp::socket& socket, std::chrono::milliseconds limit, std::function<void()> done) {
  std::make_shared<ReadAway>(socket, std::move(done))->start(limit);
}

void end_tls(TlsStream& stream, asio::any_completion_handler<void(error_code)> done) {
  struct Ending {
    asio::steady_timer timer;
    asio::any_completion_handler<void(error_code)> done;
    bool sent = false;
  };
  auto& socket = beast::get_lowest_layer(stream).socket();
  auto state =
      std::make_shared<Ending>(Ending{asio::steady_timer(socket.get_executor()), std::move(done)});
  // Then the FIN, and what the peer still sends is read away.
  auto after_notify = [state, &socket, &stream](const error_code&) {
    if (state->sent) return;
    state->sent = true;
    state->timer.cancel();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    read_away(socket, kLinger, [state, &stream] {
      stream.next_layer().set_ended();
      std::move(state->done)(error_code{});
    });
  };
  // A close_notify that cannot leave (the peer stopped reading) is given up.
  state->timer.expires_after(kLinger);
  state->timer.async_wait([state, &socket](const error_code& ec) {
    if (ec || state->sent) return;
    error_code ignored;
    socket.cancel(ignored);
  });
  // OpenSSL takes the peer's close_notify as come, so its shutdown sends ours and ends there
  // instead of waiting for one that a peer holding TCP open never sends.
  SSL* ssl = stream.native_handle();
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  stream.async_shutdown(after_notify);
}

std::string describe(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace quorvin::net::detail
