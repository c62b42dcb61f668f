/*
 * Asks the local engine for a reload over a plain TCP socket. The port text is parsed first, then
 * one non-blocking socket goes through connect, send and a single receive, with helpers that
 * answer 0 or an errno value. The outcome is judged from that first chunk alone. Failures up to
 * and including connect carry the "unreachable" prefix, while send and receive failures give the
 * bare system text.
 */
#include "lib/key_reload.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "lib/text.hpp"

namespace parlavox {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kRequest =
    "POST /recheck HTTP/1.0\r\n"
    "Host: 127.0.0.1\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";
static_assert(kRequest.size() == 81);

// Unset or not UTF-8 gives the default. A variable set to the empty string is passed on as it is,
// and parse_port then refuses it.
std::string port_text() {
  const char* v = std::getenv("SIDECAR_PORT");
  if (v == nullptr || !is_utf8(v)) return "9999";
  return v;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps `value` at 65535 or less before the next step, so it cannot
    // overflow however long the text is. For "65536" the last step gives 6553 * 10 + 6 = 65536,
    // which is refused.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until the socket is ready for `events`; false with errno set on time-out or failure.
bool wait_ready(int fd, short events, milliseconds limit) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    return true;
  }
}

// Connects without blocking past the limit; answers the errno of the failure, 0 on success.
int connect_within(int fd, const sockaddr_in& addr, milliseconds limit) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  // In both cases the kernel goes on connecting in the background, so the code waits for the
  // socket instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (!wait_ready(fd, POLLOUT, limit)) return errno;
  // The socket also becomes ready when the connection failed; SO_ERROR tells the two apart and is
  // 0 on success.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int send_all(int fd, std::string_view data, milliseconds limit) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. A short send is
    // normal: the sent bytes leave the view and the loop sends the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      if (!wait_ready(fd, POLLOUT, limit)) return errno;
      continue;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int receive_once(int fd, std::string& reply, milliseconds limit) {
  char buf[1024];
  for (;;) {
    if (!wait_ready(fd, POLLIN, limit)) return errno;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno;
    }
    // A peer that closes without sending gives n = 0, which is no error here; the reply is empty
    // and the caller reports "unknown".
    reply.assign(buf, static_cast<std::size_t>(n));
    return 0;
  }
}

std::string first_line(std::string_view text) {
  std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return std::string(text);
  std::string_view line = text.substr(0, lf);
  // Drops only a CR directly before the LF. Text without an LF has already been returned whole,
  // including a CR at its end.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

CommandResult recheck_sidecar(milliseconds time_limit) {
  auto port = parse_port(port_text());
  if (!port) return CommandResult::fail("sidecar unreachable: invalid port value");

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0)
    return CommandResult::fail("sidecar unreachable: " + std::string(std::strerror(errno)));
  if (int err = connect_within(sock.fd(), addr, time_limit))
    return CommandResult::fail("sidecar unreachable: " + std::string(std::strerror(err)));

  if (int err = send_all(sock.fd(), kRequest, time_limit))
    return CommandResult::fail(std::strerror(err));
  std::string reply;
  if (int err = receive_once(sock.fd(), reply, time_limit))
    return CommandResult::fail(std::strerror(err));

  std::string text = utf8_lossy(reply);
  if (text.find("204") != std::string::npos || text.find("200") != std::string::npos)
    return CommandResult::null();
  return CommandResult::fail("sidecar recheck failed: " +
                             (text.empty() ? std::string("unknown") : first_line(text)));
}

}  // namespace parlavox
