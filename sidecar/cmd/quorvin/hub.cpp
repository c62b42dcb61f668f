#include "hub.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "httpserve/text.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/queue.hpp"

namespace quorvin {
namespace {

// Applies to each page separately. Pages are written in turn, so three stalled pages can hold one
// broadcast for about six seconds before all three are dropped.
constexpr auto kWriteLimit = std::chrono::seconds(2);

template <typename Frame>
std::string encode_type_text(const Frame& f) {
  json::Writer w;
  w.begin_object().key("type").string(f.Type).key("text").string(f.Text).end_object();
  return w.take();
}

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own terminator;
  // the returned length leaves it out. 20 input bytes give 4 * 7 = 28 characters.
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// True when `key` is the standard Base64 form of exactly 16 bytes.
bool valid_ws_key(const std::string& key) {
  // The size test must come first: substr(22) throws on a key shorter than 22 characters.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (std::size_t i = 0; i < 22; ++i) {
    char c = key[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  // The last character before the padding carries 2 bits only; the rest must be zero.
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The loop has proved that the character is in the alphabet, so find cannot return npos. 'Q' has
  // index 16 and passes (16 & 15 = 0); 'R' has index 17 and fails.
  return (alphabet.find(key[21]) & 0x0F) == 0;
}

// Hashes the key as the header text it arrived in, not the 16 bytes it decodes to.
std::string accept_key(const std::string& key) {
  static const std::string guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";  // RFC 6455, 1.3
  std::string joined = key + guid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return base64(digest, sizeof digest);
}

// A header may be sent on several lines, so one value with the token is enough. An absent header
// gives an empty list and so false.
bool any_has_token(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& v : values) {
    if (http::has_token(v, token)) return true;
  }
  return false;
}

void refuse(http::Response& w, int status) {
  w.set_header("Sec-Websocket-Version", "13");
  http::error(w, http::status_text(status), status);
}

}  // namespace

std::string encode(const transcriptFrame& f) {
  json::Writer w;
  w.begin_object().key("type").string(f.Type).key("speaker").string(f.Speaker);
  w.key("text").string(f.Text).end_object();
  return w.take();
}
std::string encode(const suggestionFrame& f) {
  return encode_type_text(f);
}
std::string encode(const ocrFrame& f) {
  return encode_type_text(f);
}
std::string encode(const statusFrame& f) {
  return encode_type_text(f);
}

std::string text_frame(const std::string& payload) {
  std::string out;
  out += static_cast<char>(0x81);  // FIN + text
  std::size_t n = payload.size();
  if (n < 126) {
    // The mask bit stays clear, so this byte is the length itself. 200 takes the next branch as
    // 126, 0x00, 0xC8; 70000 takes the last as 127 and eight bytes ending in 01 11 70.
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  out += payload;
  return out;
}

PageConn::~PageConn() {
  close();
}

// A failure can leave part of a frame on the wire, so the caller must drop the connection rather
// than write to it again. The limit starts once the lock is held; time spent waiting behind
// another writer is not counted.
Error PageConn::write_text(const std::string& frame_bytes, Clock::duration limit) {
  std::lock_guard lock(write_mu_);
  if (closed_) return Error("write to a closed connection");
  auto deadline = Clock::now() + limit;
  std::string_view rest = frame_bytes;
  while (!rest.empty()) {
    // Checked before every send: once the deadline has passed the write has failed, even if
    // the kernel would now take the rest (a stalled page's window can open a crack later).
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Error("write: i/o timeout");
    // MSG_DONTWAIT keeps a full socket buffer from blocking past the deadline; MSG_NOSIGNAL turns
    // a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error("write: broken connection");
    // Rounded up, so that poll does not wake just before the deadline and spin.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(wait.count()));
  }
  return {};
}

void PageConn::close() {
  // Waits for a write in progress, so the descriptor cannot be closed, and its number reused, in
  // the middle of a send.
  std::lock_guard lock(write_mu_);
  if (closed_) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

std::shared_ptr<hub> newHub() {
  return std::make_shared<hub>();
}

void hub::add(std::shared_ptr<PageConn> c) {
  std::unique_lock lock(mu);
  clients.emplace(c.get(), std::move(c));
}

bool hub::remove(const std::shared_ptr<PageConn>& c) {
  bool removed = false;
  {
    std::unique_lock lock(mu);
    removed = clients.erase(c.get()) > 0;
  }
  c->close();
  return removed;
}

std::size_t hub::size() const {
  std::shared_lock lock(mu);
  return clients.size();
}

void hub::set_status(std::string text) {
  std::lock_guard lock(status_mu_);
  status_ = std::move(text);
  broadcast(statusFrame{.Text = status_});
}

void hub::greet() {
  std::lock_guard lock(status_mu_);
  broadcast(statusFrame{.Text = status_});
}

void hub::broadcast_json(const std::string& json) {
  std::vector<std::shared_ptr<PageConn>> targets;
  {
    std::shared_lock lock(mu);
    targets.reserve(clients.size());
    for (const auto& [k, c] : clients) targets.push_back(c);
  }
  if (targets.empty()) return;
  const std::string frame = text_frame(json);  // encoded once, the same bytes to every page
  for (const auto& c : targets) {
    Error err = c->write_text(frame, kWriteLimit);
    // Several broadcasts may fail on one page at once; the one that takes it out says so.
    if (err && remove(c)) log::printf("ws: removed a page: {}", err);
  }
}

void handleWS(hub& h, const std::function<bool(const http::Request&)>& check_origin,
              http::Request& r, http::Response& w) {
  auto fail = [&](int status, std::string_view why) {
    refuse(w, status);
    log::printf("ws upgrade: {}", why);
  };
  if (!any_has_token(r.header_values("Connection"), "upgrade")) {
    return fail(400,
                "websocket: the client is not using the websocket protocol: 'upgrade' token "
                "not found in 'Connection' header");
  }
  if (!any_has_token(r.header_values("Upgrade"), "websocket")) {
    return fail(400,
                "websocket: the client is not using the websocket protocol: 'websocket' "
                "token not found in 'Upgrade' header");
  }
  if (r.method != "GET") {
    return fail(405,
                "websocket: the client is not using the websocket protocol: request method "
                "is not GET");
  }
  if (!any_has_token(r.header_values("Sec-Websocket-Version"), "13")) {
    return fail(400,
                "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' "
                "header");
  }
  if (!check_origin(r)) return fail(403, "websocket: request origin not allowed");
  std::string key = r.header("Sec-Websocket-Key");
  if (!valid_ws_key(key)) {
    return fail(400,
                "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                "Base64 encoded value of 16-byte in length");
  }
  int fd = r.hijack();
  if (fd < 0) return fail(500, "websocket: connection cannot be taken over");
  auto conn = std::make_shared<PageConn>(fd);
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
      accept_key(key) + "\r\n\r\n";
  if (conn->write_text(answer, kWriteLimit)) {
    log::printf("ws upgrade: {}", "websocket: the handshake answer could not be written");
    return;
  }
  h.add(conn);
  h.greet();
}

void bridgeBusToHub(const Context& ctx, event::Bus& bus, hub& h) {
  // A page shows the latest suggestion text and every completed line, so while a broadcast
  // waits on a slow page, a newer piece replaces a partial one that has not gone out yet rather
  // than the newest (the answer's end among them) being dropped.
  auto transcripts = bus.Transcripts(64, event::Keep::latest);
  auto visuals = bus.Visuals(8);
  auto suggestions = bus.Suggestions(64, event::Keep::latest);
  auto waiter = std::make_shared<Waiter>();
  transcripts->add_waiter(waiter);
  visuals->add_waiter(waiter);
  suggestions->add_waiter(waiter);
  std::minstd_rand rng(std::random_device{}());
  auto wake_at_end = ctx.on_done([waiter] { waiter->notify(); });

  auto on_suggestion = [&](const event::Suggestion& s) {
    if (!s.Delta) log::print_stdout("\n[quorvin] suggestion:\n" + s.Text + "\n");
    h.broadcast(suggestionFrame{.Text = s.Text});
  };
  auto on_visual = [&](const event::VisualContext& v) { h.broadcast(ocrFrame{.Text = v.Text}); };
  auto on_transcript = [&](const event::Transcript& t) {
    if (!t.Final) return;
    std::string who = t.Speaker == event::SpeakerUser ? "user" : "interviewer";
    log::printf("transcript [{}]: {}", who, t.Text);
    h.broadcast(transcriptFrame{.Speaker = who, .Text = t.Text});
  };

  while (!ctx.done()) {
    auto seen = waiter->generation();
    // When several queues are ready, take one of them at random, as a select would.
    int start = static_cast<int>(rng() % 3);
    bool handled = false;
    for (int i = 0; i < 3 && !handled; ++i) {
      switch ((start + i) % 3) {
        case 0:
          if (auto s = suggestions->try_recv()) on_suggestion(*s), handled = true;
          break;
        case 1:
          if (auto v = visuals->try_recv()) on_visual(*v), handled = true;
          break;
        default:
          if (auto t = transcripts->try_recv()) on_transcript(*t), handled = true;
      }
    }
    if (!handled) waiter->wait_linked(ctx, seen);
  }
}

}  // namespace quorvin
