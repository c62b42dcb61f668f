// Small proxies, so that the clients' proxy paths run against real tunnels: HTTP CONNECT over
// TCP or over TLS (an https:// proxy), and SOCKS5 (RFC 1928, RFC 1929).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <thread>

#include "standin.hpp"

namespace standin {
namespace {

// The client's side of a proxy connection: plain TCP, or TLS over it.
struct Peer {
  // Copies of a Peer share one descriptor and one SSL object, and there is no destructor. The
  // function that is handed a Peer has to call close() once on each way out, as tunnel and socks5
  // do.
  int fd = -1;
  SSL* ssl = nullptr;
  ssize_t read(char* buf, std::size_t n) {
    if (ssl == nullptr) return ::recv(fd, buf, n, 0);
    // SSL_read gives 0 or a negative number when nothing more can be read; both become -1, so
    // callers need only test for a result of 0 or less.
    int got = SSL_read(ssl, buf, static_cast<int>(n));
    return got > 0 ? got : -1;
  }
  bool write(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // Either call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a send to a
      // departed peer into an error return instead of a SIGPIPE that would end the process.
      ssize_t n = ssl != nullptr ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                                 : ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Zero bytes succeed at once with an empty string, which socks5 relies on for zero-length
  // fields. After a failure `into` still has n bytes, the unread ones being NUL.
  bool read_exact(std::string& into, std::size_t n) {
    into.assign(n, '\0');
    std::size_t off = 0;
    while (off < n) {
      ssize_t got = read(into.data() + off, n - off);
      if (got <= 0) return false;
      off += static_cast<std::size_t>(got);
    }
    return true;
  }
  void close() {
    if (ssl != nullptr) {
      // The TLS close alert travels through fd, so this comes before the descriptor is closed.
      // SSL_free leaves fd open, because SSL_set_fd attaches it without handing over ownership.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
};

// The temporary Peer only borrows fd to reuse the partial-write loop; it goes away without closing
// anything.
void send_all(int fd, const std::string& s) {
  Peer{fd, nullptr}.write(s);
}

// Tries the resolved addresses in order and stops at the first that connects. A failed socket is
// closed and fd set back to -1, which keeps the loop going.
int dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  return fd;
}

int dial(const std::string& hostport) {
  // The last colon is the separator, so IPv6 works: "[::1]:443" splits into "[::1]" and "443", and
  // the brackets are then stripped to give "::1". Without a colon the result is -1, which tunnel
  // answers with 502.
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = hostport.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return dial(host, hostport.substr(colon + 1));
}

// Copies bytes both ways until either side ends or fails, which ends the tunnel for both. The
// caller closes the two descriptors.
void relay(Peer& a, int b) {
  int one = 1;
  ::setsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  pollfd fds[2] = {{a.fd, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    // Bytes that TLS has already decrypted do not show in poll.
    bool pending = a.ssl != nullptr && SSL_pending(a.ssl) > 0;
    // Waiting here while TLS holds decrypted bytes could block forever, since the client may send
    // nothing more until those bytes are answered.
    if (!pending && ::poll(fds, 2, -1) < 0) return;
    // Hang-ups and errors also lead to a read, whose result ends the loop; otherwise poll would
    // keep returning at once.
    if (pending || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = a.read(buf, sizeof buf);
      if (n <= 0) return;
      send_all(b, std::string(buf, static_cast<std::size_t>(n)));
    }
    // After a skipped poll this revents is left over from an earlier round, and a recv based on it
    // could block. The upstream side therefore waits for a round that polled.
    if (!pending && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::recv(b, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!a.write(std::string(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

void note(ProxyLog& log, boost::json::object entry) {
  // Connection threads append here while the control thread may be serialising or clearing the
  // same array.
  std::lock_guard lock(log.mu);
  log.connects.push_back(std::move(entry));
}

void tunnel(Peer client, std::string expected, ProxyLog& log) {
  std::string head;
  char c;
  // One byte at a time, so that nothing past the blank line is consumed: what follows belongs to
  // the tunnel and must still be there for relay. The head is capped at 8192 bytes.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    if (client.read(&c, 1) != 1) {
      client.close();
      return;
    }
    head += c;
  }
  std::string line = head.substr(0, head.find("\r\n"));
  // "CONNECT host:443 HTTP/1.1" gives the method "CONNECT" and, once the version is cut off, the
  // target "host:443". A line without a space is all method, with an empty target.
  std::string method = line.substr(0, line.find(' '));
  std::string target = line.size() > method.size() + 1 ? line.substr(method.size() + 1) : "";
  target = target.substr(0, target.find(' '));
  std::string auth;
  // `at` stands on the line break before each field. At the blank line the field is empty, and the
  // next step leaves at + 2 equal to the head's size, which stops the loop.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
    std::size_t end = head.find("\r\n", at + 2);
    std::string field = head.substr(at + 2, end - at - 2);
    if (strncasecmp(field.c_str(), "Proxy-Authorization:", 20) == 0) {
      auth = field.substr(20);
      auth.erase(0, auth.find_first_not_of(' '));
    }
    at = end;
  }
  int status = 200;
  int upstream = -1;
  if (method != "CONNECT") {
    status = 405;
  } else if (!expected.empty() && auth != "Basic " + base64_encode(expected)) {
    // Dialling comes last in this chain, so a refused method or wrong credentials never open an
    // upstream connection.
    status = 407;
  } else if ((upstream = dial(target)) < 0) {
    status = 502;
  }
  // Recorded before the answer is written, so a client that has its answer will find the entry.
  // Only the presence of credentials is noted, not their value.
  note(log, {{"method", method},
             {"target", target},
             {"proxy_authorization", !auth.empty()},
             {"tls", client.ssl != nullptr},
             {"status", status}});
  if (status == 200) {
    client.write("HTTP/1.1 200 Connection established\r\n\r\n");
    relay(client, upstream);
    ::close(upstream);
  } else if (status == 407) {
    client.write(
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Basic realm=\"standin\"\r\nContent-Length: 0\r\n\r\n");
  } else {
    client.write("HTTP/1.1 " + std::to_string(status) +
                 (status == 405 ? " Method Not Allowed" : " Bad Gateway") +
                 "\r\nContent-Length: 0\r\n\r\n");
  }
  client.close();
}

// RFC 1928: method negotiation, RFC 1929 when `expected` ("user:password") is set, CONNECT.
void socks5(Peer client, std::string expected, ProxyLog& log) {
  // A plain char may be signed, and a length of 200 would then read as -56.
  auto byte = [](const std::string& s, std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::string got;
  boost::json::object entry{{"method", "CONNECT"}, {"authentication", "none"}};
  auto finish = [&](int reply) {
    entry["status"] = reply;
    note(log, entry);
    if (reply != 0) {
      // Ten bytes: version, reply code, reserved, address type IPv4, then a zero address and port.
      // The explicit lengths keep the NUL bytes, at which a plain literal would stop.
      client.write(std::string("\x05", 1) + static_cast<char>(reply) +
                   std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
    }
  };
  if (!client.read_exact(got, 2) || byte(got, 0) != 5) return client.close();
  std::string methods;
  if (!client.read_exact(methods, byte(got, 1))) return client.close();
  // Just one method is acceptable: 0 (no authentication) without credentials, 2 (user and
  // password) with them.
  const char want = expected.empty() ? '\x00' : '\x02';
  if (methods.find(want) == std::string::npos) {
    client.write("\x05\xff");
    entry["authentication"] = "refused";
    note(log, entry);
    return client.close();
  }
  client.write(std::string("\x05", 1) + want);
  if (want == '\x02') {
    std::string ver, user, pass, len;
    // The order matters: each length byte must arrive before the field it sizes, and `len` is
    // reused for the password.
    bool ok = client.read_exact(ver, 1) && client.read_exact(len, 1) &&
              client.read_exact(user, byte(len, 0)) && client.read_exact(len, 1) &&
              client.read_exact(pass, byte(len, 0));
    if (!ok) return client.close();
    entry["authentication"] = "password";
    entry["user"] = user;
    if (user + ":" + pass != expected) {
      client.write(std::string("\x01\x01", 2));
      entry["status"] = "bad password";
      note(log, entry);
      return client.close();
    }
    client.write(std::string("\x01\x00", 2));
  }
  if (!client.read_exact(got, 4)) return client.close();
  std::string host, port;
  char text[INET6_ADDRSTRLEN];
  switch (byte(got, 3)) {
    case 0x01:
      if (!client.read_exact(host, 4)) return client.close();
      // `host` holds the raw address bytes until inet_ntop has written the text form into `text`.
      host = ::inet_ntop(AF_INET, host.data(), text, sizeof text);
      entry["address_type"] = "ipv4";
      break;
    case 0x04:
      if (!client.read_exact(host, 16)) return client.close();
      host = ::inet_ntop(AF_INET6, host.data(), text, sizeof text);
      entry["address_type"] = "ipv6";
      break;
    case 0x03: {
      std::string len;
      if (!client.read_exact(len, 1) || !client.read_exact(host, byte(len, 0))) {
        return client.close();
      }
      entry["address_type"] = "domain";
      break;
    }
    default:
      // An unknown address type has no known length, so the port cannot be found and the request
      // ends here with reply 8.
      finish(8);
      return client.close();
  }
  if (!client.read_exact(port, 2)) return client.close();
  // The port comes high byte first: 0x01 0xBB is 1 * 256 + 187 = 443.
  port = std::to_string(byte(port, 0) * 256 + byte(port, 1));
  entry["target"] = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  // Checked only after the address and port are read, so that the record names the target of a
  // refused command too.
  if (byte(got, 1) != 1) {
    finish(7);
    return client.close();
  }
  int upstream = dial(host, port);
  if (upstream < 0) {
    finish(5);
    return client.close();
  }
  finish(0);
  client.write(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
  relay(client, upstream);
  ::close(upstream);
  client.close();
}

}  // namespace

// The detached threads keep references to `options` and `log`, so both must live as long as the
// process. A null `tls` means plain TCP.
void serve_proxy(const ProxyOptions& options, ProxyLog& log) {
  SSL_CTX* tls = nullptr;
  if (!options.cert_file.empty()) {
    tls = SSL_CTX_new(TLS_server_method());
    if (tls == nullptr || SSL_CTX_use_certificate_chain_file(tls, options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("proxy: cannot load the certificate or key");
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(options.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error(std::string("proxy: listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Printed once the socket is listening, so whoever reads the line can connect right away;
  // getsockname has replaced a requested 0 with the real port.
  print_line(std::to_string(ntohs(addr.sin_port)));
  for (;;) {
    int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    std::thread([client, tls, &options, &log] {
      Peer peer{client, nullptr};
      if (tls != nullptr) {
        peer.ssl = SSL_new(tls);
        SSL_set_fd(peer.ssl, client);
        // The handshake runs in the connection's own thread, so a slow client does not hold up
        // accept. After a failure SSL_shutdown must not be called, hence the cleanup by hand
        // instead of Peer::close.
        if (SSL_accept(peer.ssl) != 1) {
          note(log, {{"method", ""}, {"tls", true}, {"status", "tls handshake failed"}});
          SSL_free(peer.ssl);
          ::close(client);
          return;
        }
      }
      if (options.socks5) {
        socks5(peer, options.credentials, log);
      } else {
        tunnel(peer, options.credentials, log);
      }
    }).detach();
  }
}

}  // namespace standin
