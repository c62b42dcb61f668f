// A small HTTP CONNECT proxy, so that the clients' proxy path runs against a real tunnel.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <thread>

#include "standin.hpp"

namespace standin {
namespace {

void send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

int dial(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = hostport.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), hostport.substr(colon + 1).c_str(), &hints, &list) != 0)
    return -1;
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

void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      send_all(fds[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)));
    }
  }
}

void tunnel(int client, std::string expected, ProxyLog& log) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    if (::recv(client, &c, 1, 0) != 1) {
      ::close(client);
      return;
    }
    head += c;
  }
  std::string line = head.substr(0, head.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  std::string target = line.size() > method.size() + 1 ? line.substr(method.size() + 1) : "";
  target = target.substr(0, target.find(' '));
  std::string auth;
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
    status = 407;
  } else if ((upstream = dial(target)) < 0) {
    status = 502;
  }
  {
    std::lock_guard lock(log.mu);
    log.connects.push_back(boost::json::object{{"method", method},
                                               {"target", target},
                                               {"proxy_authorization", !auth.empty()},
                                               {"status", status}});
  }
  if (status == 200) {
    send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    relay(client, upstream);
    ::close(upstream);
  } else if (status == 407) {
    send_all(client,
             "HTTP/1.1 407 Proxy Authentication Required\r\n"
             "Proxy-Authenticate: Basic realm=\"standin\"\r\nContent-Length: 0\r\n\r\n");
  } else {
    send_all(client, "HTTP/1.1 " + std::to_string(status) +
                         (status == 405 ? " Method Not Allowed" : " Bad Gateway") +
                         "\r\nContent-Length: 0\r\n\r\n");
  }
  ::close(client);
}

}  // namespace

void serve_connect_proxy(int port, const std::string& credentials, ProxyLog& log) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error(std::string("proxy: listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  print_line(std::to_string(ntohs(addr.sin_port)));
  for (;;) {
    int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    std::thread(tunnel, client, credentials, std::ref(log)).detach();
  }
}

}  // namespace standin
