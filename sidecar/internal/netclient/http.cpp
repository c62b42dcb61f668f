// HTTPS POST, whole or streamed. One connection per request, closed when the answer is read.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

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
  auto made = detail::Conn::make();
  if (!made) return fail(made.error());
  detail::Conn& c = **made;
  auto watch = c.abort_on_done(ctx);
  if (auto err = detail::connect(c, ctx, *target)) return fail(err);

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
    if (ec == http::error::partial_message || ec == ssl::error::stream_truncated ||
        ec == detail::asio::error::eof) {
      return fail(Error("unexpected EOF"));
    }
    if (ec) return fail(Error("reading the answer: " + detail::describe(ec)));
    std::string_view got(piece, sizeof piece - parser.get().body().size);
    if (got.empty()) continue;
    if (streaming) {
      if (!(*on_data)(got)) break;
    } else {
      if (out.body.size() + got.size() > kWholeBodyLimit) {
        return fail(Error("the answer's body is over 64 MiB"));
      }
      out.body.append(got);
    }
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
