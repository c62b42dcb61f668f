/*
 * Checks the reload request against real loopback sockets. The served cases start a Peer, point
 * SIDECAR_PORT at its port, run recheck_sidecar and compare the answer and, in some, the bytes
 * sent. Peer's thread collects those bytes without a lock, so tests read them through received(),
 * which joins the thread first.
 */
#include "lib/key_reload.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "shell/standins.hpp"

namespace parlavox {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Written out again rather than shared with the code under test, so a change to the request bytes
// there shows up here.
constexpr char kRequest[] =
    "POST /recheck HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A one-connection engine stand-in on a free loopback port: it reads the request up to the end of
// its header, sends `reply` (or nothing, with `silent`, until the client goes) and closes.
class Peer {
 public:
  // The socket listens before the constructor returns, so a client can connect even if the thread
  // has not reached accept yet. The port in `addr` stays 0, which makes the kernel pick a free
  // one; getsockname then reads it back.
  explicit Peer(std::string reply, bool silent = false, std::string later = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), silent, later = std::move(later)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      while (received_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        received_.append(buf, static_cast<std::size_t>(n));
      }
      if (silent) {
        // recv returns 0 once the client closes its end. A client that kept the connection open
        // would hold this thread, and with it the join.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      } else if (!reply.empty()) {
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (!later.empty()) {
          // The pause gives the client time to finish its one receive before the second part is
          // sent.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          ::send(c, later.data(), later.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends an accept that never got a client
    // The thread uses members of this object, so it must end before they are destroyed.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string port() const { return std::to_string(port_); }
  // What the client sent; valid once the client has its answer.
  const std::string& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

TEST(RecheckSidecar, AnswerFollowsTheReply) {
  struct Case {
    std::string reply;
    std::string error;  // empty: success
  };
  // The bare LF, the lone CR and the invalid bytes check how the first line is cut and cleaned.
  // With the empty reply the peer closes without sending anything.
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n\r\n", ""},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"HTTP/1.1 500 Internal Server Error\r\nX-Request: 7200\r\n\r\n", ""},  // "200" anywhere
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       "sidecar recheck failed: HTTP/1.1 500 Internal Server Error"},
      {"HTTP/1.1 403 Forbidden\n\n", "sidecar recheck failed: HTTP/1.1 403 Forbidden"},
      {"no line end\r", "sidecar recheck failed: no line end\r"},
      {"\xFF\xFE 503\r\n", "sidecar recheck failed: \xEF\xBF\xBD\xEF\xBF\xBD 503"},
      {"", "sidecar recheck failed: unknown"},
  };
  for (const auto& c : cases) {
    Peer peer(c.reply);
    ScopedEnv port("SIDECAR_PORT", peer.port());
    auto r = recheck_sidecar();
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.reply;
    EXPECT_EQ(peer.received(), kRequest);
  }
  static_assert(sizeof kRequest - 1 == 81);
}

TEST(RecheckSidecar, OnlyTheFirstReceiveCounts) {
  // A status that arrives after the first receive is not seen.
  Peer peer("HTTP/1.1 ", false, "204 No Content\r\n\r\n");
  ScopedEnv port("SIDECAR_PORT", peer.port());
  EXPECT_EQ(recheck_sidecar().error(), "sidecar recheck failed: HTTP/1.1 ");
}

TEST(RecheckSidecar, UnreachableEngine) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string free_port = std::to_string(ntohs(addr.sin_port));
  ::close(fd);  // bound, never listening: nothing answers there

  ScopedEnv port("SIDECAR_PORT", free_port);
  EXPECT_EQ(recheck_sidecar().error(), "sidecar unreachable: Connection refused");
  // None of these is a plain decimal number from 0 to 65535. The long row of nines is refused at
  // its fifth digit, where the value is 99999.
  for (const char* bad : {"abc", "", "65536", "-1", "+80", "80 ", "99999999999999999999"}) {
    ScopedEnv p("SIDECAR_PORT", std::string(bad));
    EXPECT_EQ(recheck_sidecar().error(), "sidecar unreachable: invalid port value") << bad;
  }
}

TEST(RecheckSidecar, SilentEngineRunsIntoTheTimeLimit) {
  Peer peer("", /*silent=*/true);
  ScopedEnv port("SIDECAR_PORT", peer.port());
  // The short limit keeps the test quick. Connect and send succeed, so the time-out comes from the
  // receive and its text has no "unreachable" prefix.
  auto r = recheck_sidecar(200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Connection timed out");
  EXPECT_EQ(peer.received(), kRequest) << "the connection is closed after the time-out";
}

}  // namespace
}  // namespace parlavox
