/*
 * Speaks enough HTTP/1.1 and WebSocket over loopback TCP to drive a server on the same machine. A
 * request is dialed, written out as one string and sent; the answer is gathered in a buffer and
 * parse_reply cuts it into status, headers and body. Waiting loops fix a steady_clock deadline
 * first and give each wait only the time left, so data trickling in cannot stretch the timeout.
 * request closes its own socket, while dial and a successful ws_connect hand the descriptor to the
 * caller, who can pass it to ws_send_text and ws_read_text and must close it.
 */
#include "localclient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace testsupport {
namespace {

bool fold_eq(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative values other than EOF, which a
    // plain char holding a byte above 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Reads what is available within `timeout`, at most `max` bytes: >0 bytes, 0 closed,
// -1 timeout/error.
int read_some(int fd, std::string& out, std::chrono::milliseconds timeout, size_t max = 65536) {
  // Polling first keeps the blocking recv from waiting past the timeout.
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return -1;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, std::min(max, sizeof buf), 0);
  if (n < 0) return -1;
  out.append(buf, static_cast<size_t>(n));
  return static_cast<int>(n);
}

// `n` is the total size `buf` must reach, not the number of bytes to add: with 2 bytes held and n
// = 4, two more are read. A buffer already that long succeeds without touching the socket, and on
// failure the bytes that did arrive stay in it.
bool read_exact(int fd, std::string& buf, size_t n, std::chrono::steady_clock::time_point end) {
  while (buf.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Never read past `n`: what follows belongs to the next message.
    if (left.count() <= 0 || read_some(fd, buf, left, n - buf.size()) <= 0) return false;
  }
  return true;
}

}  // namespace

// The first match wins when a header repeats. A missing header and an empty one both give "", so
// has_header is needed to tell them apart.
std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (fold_eq(k, name)) return v;
  }
  return {};
}

bool HttpReply::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (fold_eq(k, name)) return true;
  }
  return false;
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY, small writes such as short frames could be held back until earlier data
  // is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Close, error and expiry all end the same way, with whatever arrived so far, so the result alone
// does not show whether it is complete.
std::string read_until_close(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || read_some(fd, out, left) <= 0) return out;
  }
}

HttpReply parse_reply(const std::string& raw) {
  HttpReply r;
  r.raw = raw;
  auto head_end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, head_end);
  // In "HTTP/1.1 404 Not Found" the version and a space fill offsets 0 to 8, so the three digits
  // start at 9.
  if (head.size() > 12) r.status = std::atoi(head.substr(9, 3).c_str());
  // `pos` sits on the CRLF before the line being parsed, which skips the status line. For
  // "HTTP/1.1 200 OK\r\nA: b", pos is 15, no further CRLF is found, and the rest, "A: b", becomes
  // the last header.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = next;
  }
  if (head_end != std::string::npos) r.body = raw.substr(head_end + 4);
  return r;
}

std::optional<HttpReply> read_reply(int fd, std::chrono::milliseconds timeout) {
  std::string buf;
  auto end = std::chrono::steady_clock::now() + timeout;
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || read_some(fd, buf, left) <= 0) return std::nullopt;
  }
  HttpReply head = parse_reply(buf.substr(0, head_end + 4));
  if (head.has_header("Content-Length")) {
    size_t len = std::stoul(head.header("Content-Length"));
    // The head loop may already have pulled in part of the body, so the target counts from the
    // start of `buf`: head_end = 40 and len = 5 ask for 49 bytes in total.
    if (!read_exact(fd, buf, head_end + 4 + len, end)) return std::nullopt;
    return parse_reply(buf.substr(0, head_end + 4 + len));
  }
  // These statuses carry no body, so waiting for a close on a connection that stays open would
  // only use up the timeout.
  if (head.status == 204 || head.status == 101 || head.status == 304) return parse_reply(buf);
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // With no length given, the peer's close marks the end of the body; expiry ends it too, keeping
  // what has arrived.
  buf += read_until_close(fd, left);
  return parse_reply(buf);
}

// A failed connection or an unreadable reply yields a default HttpReply rather than an error.
HttpReply request(int port, const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body) {
  int fd = dial(port);
  if (fd < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool host = false, conn = false;
  for (const auto& [k, v] : headers) {
    if (fold_eq(k, "Host")) host = true;
    if (fold_eq(k, "Connection")) conn = true;
    req += k + ": " + v + "\r\n";
  }
  if (!host) req += "Host: 127.0.0.1\r\n";
  // Asking the server to close lets read_reply finish promptly when the answer has no
  // Content-Length.
  if (!conn) req += "Connection: close\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  send_all(fd, req);
  auto r = read_reply(fd, std::chrono::seconds(20));
  ::close(fd);
  return r.value_or(HttpReply{});
}

// Returns the open descriptor on status 101, otherwise -1. `reply`, if given, is filled on success
// and on refusal, but left untouched when dialing fails.
int ws_connect(int port, const std::string& path, const std::string& origin, HttpReply* reply) {
  int fd = dial(port);
  if (fd < 0) return -1;
  std::string req = "GET " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  req += "\r\n";
  send_all(fd, req);
  // Read the handshake answer byte by byte so no frame data is consumed with it.
  std::string head;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::recv(fd, &c, 1, 0) != 1) break;
    head += c;
  }
  HttpReply r = parse_reply(head);
  if (r.status != 101) {
    if (r.has_header("Content-Length")) {
      std::string rest;
      // The head was read exactly up to its blank line, so `rest` starts empty and the target is
      // the body length alone.
      read_exact(fd, rest, std::stoul(r.header("Content-Length")), end);
      r = parse_reply(head + rest);
    } else {
      r = parse_reply(head + read_until_close(fd, std::chrono::seconds(2)));
    }
    if (reply) *reply = r;
    ::close(fd);
    return -1;
  }
  if (reply) *reply = r;
  return fd;
}

// Returns the payload of one frame. Timeout, close and other opcodes such as ping all give
// nullopt, possibly with part of a frame already consumed.
std::optional<std::string> ws_read_text(int fd, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::string buf;
  if (!read_exact(fd, buf, 2, end)) return std::nullopt;
  unsigned char b0 = static_cast<unsigned char>(buf[0]);
  unsigned char b1 = static_cast<unsigned char>(buf[1]);
  if ((b0 & 0x0F) != 0x1 || (b1 & 0x80) != 0) return std::nullopt;  // text, unmasked
  // Lengths up to 125 sit in these seven bits; 126 means the next two bytes hold it and 127 the
  // next eight, high byte first. Bytes 0x01 0x2C after 126 give 300.
  uint64_t len = b1 & 0x7F;
  size_t header = 2;
  if (len == 126) {
    if (!read_exact(fd, buf, 4, end)) return std::nullopt;
    len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
    header = 4;
  } else if (len == 127) {
    if (!read_exact(fd, buf, 10, end)) return std::nullopt;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf[i]);
    header = 10;
  }
  if (!read_exact(fd, buf, header + len, end)) return std::nullopt;
  return buf.substr(header, len);
}

// Client frames must be masked, hence the 0x80 bit in each length form. For 300 bytes of text the
// header after the first byte is 0xFE 0x01 0x2C, followed by the four mask bytes.
bool ws_send_text(int fd, const std::string& text) {
  std::string frame(1, static_cast<char>(0x81));  // FIN, text
  const std::size_t n = text.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i)
      frame += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  // The mask repeats every four bytes, and XOR with the same bytes restores the text: 'H' (0x48)
  // at index 0 goes out as 0x5A.
  for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return send_all(fd, frame);
}

// Binding with sin_port left at zero makes the kernel pick an unused port, which getsockname then
// writes into `sa`. Closing the socket ends the reservation, so the number should be used soon.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

}  // namespace testsupport
