/*
 * Tests the engine's port rules, launch command, log lines and shutdown with real processes and
 * sockets. A loopback listener stands in for the engine's HTTP side and records what arrives,
 * while a `sleep` process stands in for the engine itself. The shutdown tests join the two through
 * SIDECAR_PORT and the fake app's managed state. Output logging is tested in a forked child whose
 * standard error is read through a pipe.
 */
#include "sidecar.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "logging.hpp"
#include "testing/fake_app.hpp"

namespace parlavox {
namespace {

namespace fs = std::filesystem;

TEST(SidecarPort, RulesForTheVariable) {
  EXPECT_EQ(port_from(nullptr), "9999");
  EXPECT_EQ(port_from("\xFF\xFE"), "9999");  // not valid text
  EXPECT_EQ(port_from(""), "");              // passed on unchanged
  EXPECT_EQ(port_from("abc"), "abc");
  EXPECT_EQ(port_from("70000"), "70000");

  EXPECT_EQ(parse_port("9999"), 9999);
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  // Together these cover empty text, letters, one above the range, signs, spaces on either side
  // and trailing characters.
  for (const char* bad : {"", "abc", "65536", "-1", "+1", " 1", "1 ", "99x"}) {
    EXPECT_FALSE(parse_port(bad)) << bad;
  }
}

TEST(SidecarLaunch, ToolsFolderNeedsAnFfmpegEntry) {
  // The process id in the name keeps test runs going on at the same time from sharing a folder.
  auto dir = fs::temp_directory_path() / ("parlavox-tools-" + std::to_string(getpid()));
  fs::remove_all(dir);
  EXPECT_EQ(tools_value(dir), "");
  fs::create_directories(dir);
  EXPECT_EQ(tools_value(dir), "");
  fs::create_directory(dir / "ffmpeg");  // any kind of entry counts
  EXPECT_EQ(tools_value(dir), dir.native());
  EXPECT_EQ(tools_value(fs::path()), "");
  fs::remove_all(dir);
}

TEST(SidecarLaunch, CommandBesideTheExecutableWithTheThreeVariables) {
  testing::FakeApp app;  // no resource folder: the tools value is empty
  unsetenv("OPENAI_API_KEY");
  setenv("DATABASE_URL", "postgres://db", 1);
  setenv("SIDECAR_PORT", "4242", 1);
  auto cmd = engine_launch_command(app);
  unsetenv("DATABASE_URL");
  unsetenv("SIDECAR_PORT");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(fs::path(cmd->program).filename(), "quorvin");
  EXPECT_EQ(fs::path(cmd->program).parent_path(), fw::current_exe().value().parent_path());
  // The port travels as its own argument, exactly as the variable held it.
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"--port", "4242"}));
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      cmd->env,
      (Env{{"OPENAI_API_KEY", ""}, {"DATABASE_URL", "postgres://db"}, {"BUNDLED_TOOLS_DIR", ""}}));
}

TEST(SidecarOutput, LogLines) {
  EXPECT_EQ(sidecar_log_line("ready \t\r"), "[sidecar] ready");
  EXPECT_EQ(sidecar_log_line("  indented"), "[sidecar]   indented");
  EXPECT_EQ(sidecar_log_line(""), "[sidecar] ");
  EXPECT_EQ(sidecar_log_line(" \t "), "[sidecar] ");
  // The bytes after "nbsp" are a no-break space, an em space and an ideographic space, so trimming
  // must cover Unicode white space and not just ASCII.
  EXPECT_EQ(sidecar_log_line("nbsp\xC2\xA0\xE2\x80\x83\xE3\x80\x80"), "[sidecar] nbsp");
  // The ellipsis begins with the same two bytes as the em space above, so a trim that looked at
  // single bytes could damage it.
  EXPECT_EQ(sidecar_log_line("dots\xE2\x80\xA6"), "[sidecar] dots\xE2\x80\xA6");
  EXPECT_FALSE(sidecar_log_line("bad \xFF byte"));
}

// A loopback listener that keeps everything each connection sends.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, which lets the system choose a free one; `getsockname` then reads back the
    // choice.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buf[256];
        // Reads until the peer closes, so one entry holds all that a connection sent, however it
        // was split up.
        for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;)
          got.append(buf, static_cast<std::size_t>(n));
        close(c);
        std::lock_guard lock(m_);
        requests_.push_back(got);
      }
    });
  }
  ~Listener() {
    // Wakes the thread blocked in `accept`, whose error return ends its loop; without that the
    // join below would wait forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    // The accepting thread appends under the same lock, so callers get a copy and not a reference.
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

// Binds to a port the system picks and releases it without ever listening, which gives a number
// where a connection should be refused.
std::uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(SidecarStop, RequestBytesReachTheListener) {
  EXPECT_EQ(kShutdownRequest.size(), 82u);
  Listener l;
  EXPECT_TRUE(send_shutdown_request(l.port(), kShutdownConnectTimeout));
  // The listener stores a request only after the connection closes, on its own thread, so the test
  // polls for up to 200 times 5 ms, about a second.
  for (int i = 0; i < 200 && l.requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(l.requests().size(), 1u);
  EXPECT_EQ(l.requests()[0], kShutdownRequest);
  EXPECT_FALSE(send_shutdown_request(closed_port(), kShutdownConnectTimeout));
}

fw::Spawned spawn_sleeper() {
  // Thirty seconds is far longer than the shutdown wait, so the process is still running when the
  // kill comes and cannot end by itself first.
  auto s = fw::spawn(fw::Command{"sleep", {"30"}, {}});
  EXPECT_TRUE(s);
  return std::move(s.value());
}

// Skips output events until the termination arrives; a channel that ends without one counts as not
// killed.
bool killed_by_sigkill(fw::CommandReceiver& events) {
  while (auto e = events.recv()) {
    if (e->kind == fw::CommandEvent::Kind::Terminated) return e->signal == SIGKILL;
  }
  return false;
}

TEST(SidecarStop, OneRequestOneWaitOneKillPerRun) {
  Listener l;
  testing::FakeApp app;
  auto s = spawn_sleeper();
  manage_sidecar_state(app, std::move(s.child));
  setenv("SIDECAR_PORT", std::to_string(l.port()).c_str(), 1);
  auto t0 = std::chrono::steady_clock::now();
  // The second caller waits for the lock, then finds the state empty.
  auto second = std::async(std::launch::async, [&] {
    // The delay lets the first caller take the lock; its 1.5 second wait is long enough for this
    // call to arrive while it is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shutdown_sidecar(app);
  });
  shutdown_sidecar(app);
  second.get();
  auto elapsed = std::chrono::steady_clock::now() - t0;
  unsetenv("SIDECAR_PORT");
  EXPECT_TRUE(killed_by_sigkill(s.events));
  // Exactly one entry shows that the second call sent nothing. The wait before the kill also gives
  // the listener time to store the request.
  EXPECT_EQ(l.requests(), std::vector<std::string>{std::string(kShutdownRequest)});
  EXPECT_GE(elapsed, kShutdownWait);
}

TEST(SidecarStop, UnusablePortsStillWaitAndKill) {
  // None of these gives a port number, so no request is sent, yet the process must still end by
  // SIGKILL.
  for (const char* port : {"", "abc", "70000"}) {
    testing::FakeApp app;
    auto s = spawn_sleeper();
    manage_sidecar_state(app, std::move(s.child));
    setenv("SIDECAR_PORT", port, 1);
    shutdown_sidecar(app);
    unsetenv("SIDECAR_PORT");
    EXPECT_TRUE(killed_by_sigkill(s.events)) << port;
  }
  testing::FakeApp nothing_managed;
  auto t0 = std::chrono::steady_clock::now();
  shutdown_sidecar(nothing_managed);  // no state: returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kShutdownWait);
}

// The output task in a child process whose logger has debug on for the shell's target.
std::string logged_output(const char* spec, const char* script) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // The logger is set up in a forked child, so its filter and the redirected standard error do not
  // affect the other tests.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    log::init(log::Filter::parse(spec, nullptr), log::Style::Never);
    auto s = fw::spawn(fw::Command{"/bin/sh", {"-c", script}, {}});
    if (s) log_sidecar_output(std::move(s.value().events));
    // Leaves at once, without running the exit handlers and buffered output inherited from the
    // test process.
    _exit(0);
  }
  // The parent must drop its write end, or the read loop below would never see the end of the
  // pipe.
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(SidecarOutput, LinesOfBothStreamsAtDebugLevel) {
  // The lines cover trailing white space, the error stream with an indent, an empty line, a byte
  // that is not UTF-8, and a last line without a line end.
  const char* script =
      "printf 'one \\t\\r\\n'; printf '  two\\n' >&2; printf '\\n'; "
      "printf 'bad \\377\\n'; printf 'last'";
  auto out = logged_output("parlavox_lib=debug", script);
  EXPECT_NE(out.find("DEBUG parlavox_lib] [sidecar] one\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG parlavox_lib] [sidecar]   two\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG parlavox_lib] [sidecar] \n"), std::string::npos) << out;
  EXPECT_NE(out.find("[sidecar] last\n"), std::string::npos) << out;
  // The line with the invalid byte is dropped whole, so not even its readable start appears.
  EXPECT_EQ(out.find("bad"), std::string::npos) << out;
  // At info level the same output produces no log text.
  EXPECT_EQ(logged_output("parlavox_lib=info", script), "");
}

}  // namespace
}  // namespace parlavox
