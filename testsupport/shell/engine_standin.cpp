// A stand-in for the engine in the shell's end-to-end tests, installed as `quorvin` beside a copy
// of the shell. It records how it was started, writes a few output lines (one with trailing
// white space, one indented, one that is not UTF-8), and keeps every request sent to its port,
// each in a file of its own, until it is killed.
//
// Files go to $PARLAVOX_STANDIN_DIR: launch.txt (pid, arguments, the launch variables) and
// request-N.bin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void write_file(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << bytes;
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // the shell closes its stop request's connection at once
  const char* dir = std::getenv("PARLAVOX_STANDIN_DIR");
  if (!dir) return 2;
  std::string launch = "pid=" + std::to_string(getpid()) + "\n";
  std::string port;
  for (int i = 1; i < argc; ++i) {
    launch += std::string("arg=") + argv[i] + "\n";
    if (std::string(argv[i]) == "--port" && i + 1 < argc) port = argv[i + 1];
  }
  for (const char* name : {"OPENAI_API_KEY", "DATABASE_URL", "BUNDLED_TOOLS_DIR", "SIDECAR_PORT"}) {
    const char* v = std::getenv(name);
    launch +=
        std::string("env:") + name + (v ? "=" + std::string(v) : std::string(" unset")) + "\n";
  }

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    launch += "listen=failed\n";
    write_file(std::string(dir) + "/launch.txt", launch);
    return 1;
  }
  write_file(std::string(dir) + "/launch.txt", launch);

  std::printf("standin: listening on %s \t\r\n", port.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "  indented line\nbad \xff byte\n");
  std::fflush(stderr);

  for (int n = 0;; ++n) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::string got;
    char buf[512];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = read(c, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    // Whatever the peer sends after the header (nothing, for a bodiless request).
    write_file(std::string(dir) + "/request-" + std::to_string(n) + ".bin", got);
    const char reply[] = "HTTP/1.0 204 No Content\r\n\r\n";
    (void)!write(c, reply, sizeof reply - 1);
    close(c);
  }
}
