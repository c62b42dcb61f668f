/*
 * Runs the engine as a child process from launch to kill. `launch_sidecar` builds the command from
 * environment variables and paths, starts it, stores the child handle in the app's managed state
 * and hands the output events to a logging task. At exit `shutdown_sidecar` takes the handle back
 * out under the lock, asks the engine over loopback HTTP to stop, waits, and kills it. The port
 * text is read from the environment at launch and again at shutdown, so both must see the same
 * value for the request to reach the engine.
 */
#include "sidecar.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "fatal.hpp"
#include "logging.hpp"
#include "text.hpp"

namespace parlavox {

namespace fs = std::filesystem;

std::string port_from(const char* value) {
  // Only a missing or non-UTF-8 value falls back to the default. An empty or non-numeric one is
  // passed to the engine as it is and is rejected later by `parse_port`.
  if (!value || !is_utf8(value)) return std::string(kDefaultSidecarPort);
  return value;
}

std::string sidecar_port() {
  return port_from(std::getenv("SIDECAR_PORT"));
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned v = 0;
  if (text.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: "99x" stops at the x, and "-1", "+1" and " 1" fail because an
  // unsigned parse accepts no sign or leading space. "70000" parses but exceeds the range.
  if (ec != std::errc() || p != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

fw::Result<fs::path> bundled_tools_dir(fw::App& app) {
  auto dir = app.resource_dir();
  if (!dir) return dir.error();
  return dir.value() / "tools";
}

std::string tools_value(const fs::path& dir) {
  std::error_code ec;
  // Existence tests that accept any kind of entry.
  if (dir.empty() || !fs::exists(dir, ec) || !fs::exists(dir / "ffmpeg", ec)) return "";
  return utf8_lossy(dir.native());
}

fw::Result<fw::Command> sidecar_command() {
  auto exe = fw::current_exe();
  if (!exe) return exe.error();
  auto dir = exe.value().parent_path();
  if (dir.empty()) return fw::Error("the shell's executable has no parent folder");
  return fw::Command{(dir / kSidecarExecutable).native(), {}, {}};
}

namespace {

// An unset variable, or one that is not valid text, reads as the empty text.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && is_utf8(v) ? v : "";
}

}  // namespace

fw::Result<fw::Command> engine_launch_command(fw::App& app) {
  std::string key = env_text("OPENAI_API_KEY");
  std::string port = sidecar_port();
  auto dir = bundled_tools_dir(app);
  // A resource folder that cannot be found is not an error here: the empty path turns into an
  // empty BUNDLED_TOOLS_DIR and the launch goes on.
  std::string tools = tools_value(dir ? dir.value() : fs::path());
  auto cmd = sidecar_command();
  if (!cmd) return cmd.error();
  cmd.value()
      .set_env("OPENAI_API_KEY", key)
      .set_env("DATABASE_URL", env_text("DATABASE_URL"))
      .set_env("BUNDLED_TOOLS_DIR", tools)
      .arg("--port")
      .arg(port);
  return cmd;
}

void launch_sidecar(fw::App& app) {
  auto cmd = engine_launch_command(app);
  if (!cmd) {
    fatal("the engine executable `quorvin` was not found beside the shell's executable: " +
          cmd.error().message());
  }
  auto spawned = fw::spawn(cmd.value());
  if (!spawned) fatal("the engine process could not be started: " + spawned.error().message());
  // The child and the event receiver are separate members, so moving one out here leaves the other
  // intact for the task below.
  manage_sidecar_state(app, std::move(spawned.value().child));
  app.runtime().spawn([events = std::move(spawned.value().events)]() mutable {
    log_sidecar_output(std::move(events));
  });
}

void manage_sidecar_state(fw::App& app, fw::CommandChild child) {
  auto state = std::make_shared<SidecarState>();
  state->child = std::move(child);
  app.state().manage(std::move(state));
}

std::optional<std::string> sidecar_log_line(std::string_view bytes) {
  if (!is_utf8(bytes)) return std::nullopt;
  // Only the end is trimmed: the line's start stays as the engine wrote it.
  auto trimmed = trim_space(bytes);  // a view into `bytes`
  if (trimmed.empty()) return std::string("[sidecar] ");
  // The end is an offset into the original bytes. For "  indented \t" the trimmed view starts at 2
  // and is 8 long, so the first 10 bytes are kept, leading spaces included.
  auto end = static_cast<std::size_t>(trimmed.data() - bytes.data()) + trimmed.size();
  return "[sidecar] " + std::string(bytes.substr(0, end));
}

void log_sidecar_output(fw::CommandReceiver events) {
  while (auto e = events.recv()) {
    if (e->kind != fw::CommandEvent::Kind::Stdout && e->kind != fw::CommandEvent::Kind::Stderr) {
      continue;  // errors and the termination are not the log's business
    }
    // Skips the line but keeps receiving, so the engine's output is still taken off the channel
    // when debug logging is off.
    if (!log::enabled("parlavox_lib", log::Level::Debug)) continue;
    if (auto line = sidecar_log_line(e->bytes))
      log::write("parlavox_lib", log::Level::Debug, *line);
  }
}

bool send_shutdown_request(std::uint16_t port, std::chrono::milliseconds connect_timeout) {
  // Non-blocking, so that `connect` returns at once and the wait can be bounded by `poll`.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    while ((rc = ::poll(&p, 1, static_cast<int>(connect_timeout.count()))) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection also makes the socket ready, so readiness alone proves nothing;
    // SO_ERROR tells whether the connect succeeded. On a timeout `rc` is 0 and the result is
    // false.
    connected = rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (connected) {
    // Blocking from here: the write is tiny, and a failure is ignored anyway.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string_view rest = kShutdownRequest;
    while (!rest.empty()) {
      // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
      // error return instead of SIGPIPE.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // Reports the connection only; a send that broke off still answers true.
  return connected;
}

void shutdown_sidecar(fw::App& app) {
  auto state = app.state().try_get<SidecarState>();
  if (!state) return;
  // Held for the whole sequence: a second caller waits, then finds the state empty.
  std::lock_guard lock(state->m);
  auto child = std::move(state->child);
  // Moving from an optional leaves it engaged, so without this reset a second caller would find a
  // child and repeat the whole sequence.
  state->child.reset();
  if (!child) return;
  // An unusable port skips only the request; the wait and the kill still follow.
  if (auto port = parse_port(sidecar_port())) {
    send_shutdown_request(*port, kShutdownConnectTimeout);
  }
  std::this_thread::sleep_for(kShutdownWait);
  (void)child->kill();
}

}  // namespace parlavox
