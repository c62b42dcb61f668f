#include "netclient/transport.hpp"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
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

// RFC 9110 section 9.3.6: CONNECT host:port, then the tunnel carries the TLS connection.
Error proxy_tunnel(Conn& c, const Context& ctx, const Proxy& proxy, const HostPort& target) {
  std::string request =
      "CONNECT " + target.joined() + " HTTP/1.1\r\nHost: " + target.joined() + "\r\n";
  if (!proxy.authorization.empty()) {
    request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  }
  request += "\r\n";
  error_code ec;
  auto& tcp_layer = beast::get_lowest_layer(c.stream);
  asio::async_write(tcp_layer, asio::buffer(request),
                    [&](const error_code& e, std::size_t) { ec = e; });
  c.run();
  if (c.aborted()) return ctx.err();
  if (ec) return Error("proxyconnect tcp: " + describe(ec));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // A CONNECT answer has no body that we want; the parser must not wait for one.
  parser.skip(true);
  http::async_read_header(tcp_layer, buffer, parser,
                          [&](const error_code& e, std::size_t) { ec = e; });
  c.run();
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

Error tls_handshake(Conn& c, const Context& ctx, const HostPort& target) {
  SSL* ssl_handle = c.stream.native_handle();
  // RFC 6066 section 3: the server name is a host name, never an address literal.
  if (!is_ip_address(target.host)) {
    if (SSL_set_tlsext_host_name(ssl_handle, target.host.c_str()) != 1) {
      return Error("tls: cannot set the server name \"" + target.host + "\"");
    }
  }
  error_code ec;
  c.stream.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error("tls: " + describe(ec));
  c.verify_failure.clear();
  auto check_name = ssl::host_name_verification(target.host);
  c.stream.set_verify_callback(
      [&c, check_name, host = target.host](bool preverified, ssl::verify_context& vc) mutable {
        X509_STORE_CTX* store = vc.native_handle();
        if (!preverified) {
          if (c.verify_failure.empty()) {
            c.verify_failure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
          }
          return false;
        }
        if (!check_name(preverified, vc)) {
          c.verify_failure = "certificate is not valid for " + host;
          return false;
        }
        return true;
      });
  c.stream.async_handshake(ssl::stream_base::client, [&](const error_code& e) { ec = e; });
  c.run();
  if (c.aborted()) return ctx.err();
  if (ec) {
    if (!c.verify_failure.empty()) {
      return Error("tls: failed to verify certificate: x509: " + c.verify_failure);
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return Error("tls: handshake: connection closed by the server");
    }
    return Error("tls: handshake: " + describe(ec));
  }
  return {};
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
  if (proxy) {
    if (auto err = tcp_connect(c, ctx, proxy->address)) {
      return ctx.done() ? ctx.err() : Error::wrap("proxyconnect tcp: ", err);
    }
    if (auto err = proxy_tunnel(c, ctx, *proxy, target)) return err;
  } else if (auto err = tcp_connect(c, ctx, target)) {
    return err;
  }
  return tls_handshake(c, ctx, target);
}

std::string describe(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace quorvin::net::detail
