// The stand-in's TLS server: one thread per connection, blocking reads and writes (each
// connection's thread is the only one that touches its TLS stream).
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <iostream>
#include <sstream>
#include <thread>

#include "standin.hpp"

namespace standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<tcp::socket>;
using boost::system::error_code;

void pause_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Copies the request into the network-free form that State takes, tagged with the number of its
// connection.
HttpRequest convert(const http::request<http::string_body>& req, int connection) {
  HttpRequest out;
  out.connection = connection;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& f : req)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = req.body();
  return out;
}

// Returns true only if the connection can carry another request: a write error, a cut or hung
// answer, or a client that asked to close gives false. Piece times are noted only when `state` is
// given.
bool write_reply(Stream& stream, const Reply& r, unsigned version, bool keep_alive,
                 State* state = nullptr) {
  error_code ec;
  pause_ms(r.header_delay_ms);
  if (!r.sse) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::content_type, r.content_type);
    res.keep_alive(keep_alive);
    res.body() = r.body;
    res.prepare_payload();
    if (r.cut_after >= 0 && static_cast<std::size_t>(r.cut_after) < r.body.size()) {
      // The whole header, then the body's first bytes, then the connection goes without a
      // TLS close: an answer broken off on the way.
      std::ostringstream whole;
      whole << res;
      std::string bytes = whole.str();
      // With a 120-byte header, a 100-byte body and cut_after 10, the 220 bytes shrink to 130,
      // while Content-Length still says 100. A cut_after at or past the body's size sends the
      // whole answer instead.
      bytes.resize(bytes.size() - r.body.size() + static_cast<std::size_t>(r.cut_after));
      asio::write(stream, asio::buffer(bytes), ec);
      beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ec);
      return false;
    }
    http::write(stream, res, ec);
    return !ec && keep_alive;
  }
  http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::content_type, r.content_type);
  res.set(http::field::cache_control, "no-cache");
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  // Only the header goes through the serializer; the chunks are written by hand so that each can
  // be delayed and stamped.
  http::write_header(stream, sr, ec);
  if (ec) return false;
  for (std::size_t i = 0; i < r.pieces.size(); ++i) {
    // The delay falls between pieces, so three pieces take two delays.
    if (i > 0) pause_ms(r.delay_ms);
    asio::write(stream, http::make_chunk(asio::buffer(r.pieces[i])), ec);
    if (ec) return false;
    if (state) state->note_piece_sent(r);
  }
  if (r.hang) {
    // Hold the body open until the client goes away.
    char byte;
    stream.read_some(asio::buffer(&byte, 1), ec);
    return false;
  }
  // The zero-length chunk ends the body and lets the client reuse the connection.
  asio::write(stream, http::make_chunk_last(), ec);
  return !ec && keep_alive;
}

// Takes over the connection until it ends. Once a session exists, each way out calls on_end
// exactly once, which gives the record its reason.
void realtime(Stream& stream, const http::request<http::string_body>& req, State& state, int id) {
  auto up = state.open_realtime(convert(req, id));
  if (!up.session) {
    write_reply(stream, up.refusal, req.version(), false);
    return;
  }
  websocket::stream<Stream&> ws(stream);
  error_code ec;
  // The HTTP parser has already consumed the upgrade request, so it is passed in rather than read
  // again from the stream.
  ws.accept(req, ec);
  if (ec) {
    up.session->on_end("handshake failed: " + ec.message());
    return;
  }
  // Performs the actions in order and returns false once the connection is finished, whether
  // closed, dropped or failed in a write. Text in a close or drop action is not sent.
  auto act = [&](const std::vector<Action>& actions) {
    for (const auto& a : actions) {
      pause_ms(a.delay_ms);
      if (a.close) {
        ws.close(websocket::close_code::normal, ec);
        return false;
      }
      if (a.drop) {
        // Closes the TCP socket underneath, so the client sees neither a close frame nor a TLS
        // close.
        beast::get_lowest_layer(ws).close();
        return false;
      }
      ws.text(true);
      ws.write(asio::buffer(a.text), ec);
      if (ec) return false;
    }
    return true;
  };
  if (!act(up.session->on_connect())) {
    up.session->on_end("closed by the script");
    return;
  }
  beast::flat_buffer buffer;
  for (;;) {
    ws.read(buffer, ec);
    if (ec) {
      up.session->on_end(ec == websocket::error::closed ? "closed by the client"
                                                        : "connection lost: " + ec.message());
      return;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    // read appends to the buffer, so without this the next message would begin with the previous
    // one.
    buffer.consume(buffer.size());
    if (!act(up.session->on_message(text))) {
      up.session->on_end("closed by the script");
      return;
    }
  }
}

void connection(tcp::socket socket, ssl::context& tls, State& state) {
  static std::atomic<int> connections{0};
  // Taken before the handshake, so a connection whose handshake fails uses up a number as well.
  const int id = ++connections;
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  Stream stream(std::move(socket), tls);
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  // Kept across requests because a read may already hold the start of the next one; the parser, in
  // contrast, serves a single message.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // 64 MiB, in place of Beast's 1 MiB default for requests.
    parser.body_limit(64u << 20);
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    auto req = parser.release();
    if (websocket::is_upgrade(req)) {
      realtime(stream, req, state, id);
      return;
    }
    Reply reply = state.handle(convert(req, id));
    if (!write_reply(stream, reply, req.version(), req.keep_alive(), &state)) return;
    // Reached only after a complete answer on a connection that was to stay open. The drop is
    // noted after the close, so the log entry means it has happened.
    if (reply.drop_after) {
      beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(stream).close(ec);
      state.note_dropped(id);
      return;
    }
  }
}

}  // namespace

// The detached threads refer to `tls` and `state`; the endless accept loop keeps the local `tls`
// alive for them.
void serve(State& state, int port, const std::string& cert_file, const std::string& key_file) {
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain_file(cert_file);
  tls.use_private_key_file(key_file, ssl::context::pem);
  asio::io_context io;
  tcp::acceptor acceptor(
      io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  // The acceptor is already listening, so the port can be used as soon as it is read.
  print_line(std::to_string(acceptor.local_endpoint().port()));
  for (;;) {
    error_code ec;
    tcp::socket socket = acceptor.accept(ec);
    if (ec) continue;
    std::thread(connection, std::move(socket), std::ref(tls), std::ref(state)).detach();
  }
}

}  // namespace standin
