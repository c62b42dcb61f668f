// The engine against realtime services that misbehave (testsupport/realtime_peers.py), under
// its real TLS and with a capture program that feeds a tone: whatever the service does, the
// engine never spins, the session ends (or goes on) with the failure that names the cause, soon
// enough, every page says that transcription has stopped and why, and an interrupt still ends
// the engine at once. Each test runs in a network namespace of its own, whose small TCP buffers
// make a peer that stops reading stall the engine's writes within a second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "journey/desktop.hpp"
#include "journey/process.hpp"
#include "localclient.hpp"
#include "test_process.hpp"
#include "testsupport/standin.hpp"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The namespace's TCP buffers: small, so that a peer that stops reading stalls the engine's
// writes within a second, or the system's defaults, under which the kernel's send buffer grows
// to megabytes.
enum class Buffers { small, defaults };

void set_buffers(Buffers b) {
  const bool small = b == Buffers::small;
  std::ofstream("/proc/sys/net/ipv4/tcp_wmem")
      << (small ? "4096 8192 16384\n" : "4096 16384 4194304\n");
  std::ofstream("/proc/sys/net/ipv4/tcp_rmem")
      << (small ? "4096 8192 16384\n" : "4096 131072 6291456\n");
}

// A capture program that writes 20 ms of a 500 Hz tone every 20 ms until its reader leaves;
// each chunk starts with its number and the monotonic time it was made, for the peers.
void write_capture_program(const std::filesystem::path& tools) {
  std::ofstream(tools / "ffmpeg") << R"(#!/usr/bin/python3
import math, struct, sys, time
block = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * i / 48))) for i in range(480))
next_at = time.monotonic()
number = 0
try:
    while True:
        sys.stdout.buffer.write(struct.pack("<IQ", number, time.monotonic_ns()) + block[12:])
        sys.stdout.buffer.flush()
        number += 1
        next_at += 0.02
        time.sleep(max(0, next_at - time.monotonic()))
except (BrokenPipeError, KeyboardInterrupt):
    pass
)";
  std::filesystem::permissions(tools / "ffmpeg", std::filesystem::perms::owner_all);
}

// POST /response-language; the seconds until the answer, or -1 when none came within 20 s.
double change_language(int port) {
  int fd = testsupport::dial(port);
  auto start = Clock::now();
  testsupport::send_all(fd,
                        "POST /response-language?lang=German HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Connection: close\r\nContent-Length: 0\r\n\r\n");
  auto reply = testsupport::read_reply(fd, 20s);
  ::close(fd);
  if (!reply || reply->status != 204) return -1;
  return seconds_since(start);
}

std::string status_frame(const std::string& text) {
  return R"({"type":"status","text":")" + text + R"("})";
}

const std::string kLive = "● Live";

std::string stopped(const std::string& cause) {
  return "⚠ Transcription stopped: " + cause + " — restart Parlavox";
}

// A page on /ws that reads all the time, as the overlay does, and keeps the status frames.
class Page {
 public:
  explicit Page(int port) : fd_(testsupport::ws_connect(port, "/ws", "")) {
    if (fd_ >= 0) reader_ = std::thread([this] { read(); });
  }
  ~Page() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  // Whether a status frame with `text` has come `times` times, waiting up to `timeout`.
  bool saw(const std::string& text, int times, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::count(statuses_.begin(), statuses_.end(), status_frame(text)) >= times;
    });
  }
  // What it has been sent, for a failure's message.
  std::string seen() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& s : statuses_) all += s + "\n";
    return all.empty() ? "no status frame" : all;
  }

 private:
  void read() {
    while (auto msg = testsupport::ws_read_text(fd_, 60s)) {
      if (!msg->starts_with(R"({"type":"status")")) continue;
      std::lock_guard lock(mu_);
      statuses_.push_back(*msg);
      cv_.notify_all();
    }
  }
  int fd_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> statuses_;
};

struct Case {
  std::string mode;
  // What the peer says when its misbehaviour has begun; the episode is watched from there.
  std::string begun;
  std::chrono::seconds watch;
  // The engine log's line for the session's end; empty: the session goes on.
  std::string ended{};
  // The most seconds from `begun` to that line.
  double within = 0;
  // The cause that every page's status then names.
  std::string cause{};
  Buffers buffers = Buffers::small;
  // A line the log holds by the end of the episode.
  std::string logged{};
  // The most of a core the engine may use in any second: far below a spin's whole core, and
  // above what decoding a big message costs in a sanitizer build.
  double cpu = 0.25;
};

const std::string kTask = "audio/realtime/system: ";
// Never in any output of the engine's, nor any run of four of its bytes.
const std::string kKey = "sk-Zq81xTvN3pLw";

// One peer and one engine: the episode as the case says. `begun` runs when the peer has begun
// its misbehaviour, `before_interrupt` once the episode has been watched and checked, and
// `after_interrupt` once the engine has ended.
struct Hooks {
  std::function<void(parlavox::testing::LineProcess&, int peer_port)> begun;
  std::function<void(parlavox::testing::LineProcess&, testing_support::Quorvin&)> before_interrupt;
  std::function<void(parlavox::testing::LineProcess&)> after_interrupt;
};

class RealtimePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::private_loopback()) GTEST_SKIP() << "cannot make a network namespace";
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env_.push_back(std::make_unique<parlavox::testing::ScopedEnv>(name, std::nullopt));
    }
    // The engine inherits these (a variable given twice would keep its first value).
    env_.push_back(
        std::make_unique<parlavox::testing::ScopedEnv>("SSL_CERT_FILE", ca_ + "/ca.pem"));
    env_.push_back(std::make_unique<parlavox::testing::ScopedEnv>("SSL_CERT_DIR", std::nullopt));
    char tmpl[] = "/tmp/quorvin-peers-XXXXXX";
    tools_ = ::mkdtemp(tmpl);
    write_capture_program(tools_);
  }
  void TearDown() override {
    if (!tools_.empty()) std::filesystem::remove_all(tools_);
  }

  void run(const Case& c, const Hooks& hooks = {}) {
    SCOPED_TRACE(c.mode);
    try {
      episode(c, hooks);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();  // the next case still runs
    }
  }

 private:
  void episode(const Case& c, const Hooks& hooks) {
    set_buffers(c.buffers);
    parlavox::testing::LineProcess peer(
        {"/usr/bin/python3", REALTIME_PEERS, c.mode, ca_ + "/server.pem", ca_ + "/server.key"});
    const std::string peer_port = peer.read_line();
    int port = testsupport::free_port();
    testing_support::Quorvin q({"--port", std::to_string(port)},
                               {"OPENAI_API_KEY=" + kKey, "OPENAI_API_HOST=127.0.0.1:" + peer_port,
                                "BUNDLED_TOOLS_DIR=" + tools_.string(), "LOOPBACK_DEVICE_INDEX="});
    ASSERT_TRUE(q.wait_healthy(port)) << q.err();
    Page before(port);  // connected before the session ends
    for (std::string line; (line = peer.read_line(20s)) != c.begun;) {
      ASSERT_EQ(line, "session") << q.log();
    }
    const auto begun = Clock::now();
    if (hooks.begun) hooks.begun(peer, std::stoi(peer_port));

    // The engine's CPU share in each second of the episode, and when the session ended.
    std::future<double> answered;
    if (c.mode == "stall") {
      answered = std::async(std::launch::async, [port] {
        std::this_thread::sleep_for(3s);  // the uplink has stalled by then
        return change_language(port);
      });
    }
    std::vector<double> shares;
    double ended_after = -1;
    double cpu = testsupport::cpu_seconds(q.pid);
    for (int tenth = 1; tenth <= 10 * c.watch.count(); ++tenth) {
      std::this_thread::sleep_until(begun + tenth * 100ms);
      if (ended_after < 0 && q.log().find(kTask) != std::string::npos) {
        ended_after = seconds_since(begun);
      }
      if (tenth % 10 != 0) continue;
      double now = testsupport::cpu_seconds(q.pid);
      shares.push_back(now - cpu);
      cpu = now;
    }
    double busiest = *std::max_element(shares.begin(), shares.end());
    std::printf("  %-22s busiest second: %4.1f %% of a core", c.mode.c_str(), busiest * 100);
    if (ended_after >= 0) std::printf(", ended %.2f s after \"%s\"", ended_after, c.begun.c_str());
    std::printf("\n");
    EXPECT_LT(busiest, c.cpu) << "the engine used " << busiest * 100 << " % of a core in a second";

    const std::string log = q.log();
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    if (c.ended.empty()) {
      EXPECT_EQ(log.find(kTask), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.ended), std::string::npos) << log;
      EXPECT_EQ(log.find(kTask), log.rfind(kTask)) << "one failure only\n" << log;
      EXPECT_GE(ended_after, 0);
      EXPECT_LE(ended_after, c.within) << log;
    }
    // Every page ends up showing it: the one connected all along, a later one at its greeting,
    // and the first again, greeted with the later one.
    const std::string status = c.cause.empty() ? kLive : stopped(c.cause);
    if (!c.cause.empty()) {
      EXPECT_TRUE(before.saw(status, 1, 5s)) << before.seen();
    }
    {
      Page later(port);
      EXPECT_TRUE(later.saw(status, 1, 5s)) << later.seen();
      if (!c.cause.empty()) {
        EXPECT_TRUE(before.saw(status, 2, 5s)) << before.seen();
      }
    }
    if (answered.valid()) {
      double took = answered.get();
      std::printf("  %-22s /response-language answered after %.1f s\n", c.mode.c_str(), took);
      EXPECT_GT(took, 0) << "/response-language did not answer";
      EXPECT_LT(took, 9.5) << "/response-language took " << took << " s";
      EXPECT_NE(testing_support::slurp(q.dir + "/stdout")
                    .find("[realtime] SetTranscriptionLanguage: websocket: write: i/o timeout\n"),
                std::string::npos);
    }
    if (hooks.before_interrupt) hooks.before_interrupt(peer, q);
    const std::string outputs = log + q.err() + testing_support::slurp(q.dir + "/stdout");
    for (std::size_t i = 0; i + 4 <= kKey.size(); ++i) {
      EXPECT_EQ(outputs.find(kKey.substr(i, 4)), std::string::npos) << "a piece of the key";
    }

    auto interrupted = Clock::now();
    ::kill(q.pid, SIGINT);
    EXPECT_EQ(q.wait_exit(5s), 0);
    EXPECT_LT(Clock::now() - interrupted, 2s) << "the interrupt took long to end the engine";
    if (hooks.after_interrupt) hooks.after_interrupt(peer);
  }

  const std::string ca_ = parlavox::testing::test_ca_dir();
  std::vector<std::unique_ptr<parlavox::testing::ScopedEnv>> env_;
  std::filesystem::path tools_;
};

TEST_F(RealtimePeers, NoSpinNoHangAndTheFailureNamesTheCause) {
  const std::string& task = kTask;
  const std::string over = "the service ended the session";
  const Case cases[] = {
      {.mode = "close-open",
       .begun = "closed",
       .watch = 4s,
       .ended = task + "realtime: read: websocket: close 1000 (normal): session over\n",
       .within = 1,
       .cause = over},
      {.mode = "stall-close",
       .begun = "closed",
       .watch = 3s,
       .ended = task + "realtime: read: websocket: close 1000 (normal): session over\n",
       .within = 1,
       .cause = over},
      {.mode = "relay-close",
       .begun = "closed",
       .watch = 3s,
       .ended = task + "realtime: read: websocket: close 1000 (normal): session over\n",
       .within = 1,
       .cause = over},
      {.mode = "close-4000",
       .begun = "closed",
       .watch = 3s,
       .ended = task + "realtime: read: websocket: close 4000: session time limit\n",
       .within = 1,
       .cause = "the service ended the session (close 4000)"},
      {.mode = "stall-ping",
       .begun = "pinged",
       .watch = 6s,
       .logged = "transcript [interviewer]: the session goes on"},
      {.mode = "reset",
       .begun = "pinged",
       .watch = 4s,
       .ended = task + "realtime: read: websocket: read: connection reset by peer\n",
       .within = 3,
       .cause = "the connection dropped"},
      {.mode = "oversize",
       .begun = "sent",
       .watch = 3s,
       .ended = task + "realtime: read: websocket: read limit exceeded\n",
       .within = 3,
       .cause = "the service sent a message too large to take"},
      // A language change while the uplink is stalled answers once the stalled write has
      // failed, and the session ends with that failure.
      {.mode = "stall",
       .begun = "stalled",
       .watch = 13s,
       .ended = task + "realtime: flush: websocket: write: i/o timeout\n",
       .within = 12.5,
       .cause = "the connection stalled"},
      // The key is refused: the service's code is kept, and nothing of the key, which the
      // service's message quotes in part.
      {.mode = "refuse-key",
       .begun = "refused",
       .watch = 2s,
       .ended = task + "realtime: dial 401: websocket: bad handshake (invalid_api_key)\n",
       .within = 1,
       .cause = "the service refused the key (invalid_api_key)"},
      // A service that echoes the Authorization header: no code is kept.
      {.mode = "refuse-echo",
       .begun = "refused",
       .watch = 2s,
       .ended = task + "realtime: dial 401: websocket: bad handshake\n",
       .within = 1,
       .cause = "the service refused the key"},
  };
  for (const auto& c : cases) run(c);
}

// A peer that vanishes (every packet dropped, no FIN, no reset) is noticed within about 15 s,
// whatever the MTU: the loopback's 64 KiB lets far more audio leave before writes stop.
TEST_F(RealtimePeers, AVanishedServiceIsNoticedWithinFifteenSeconds) {
  if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no nft (nftables)";
  for (int mtu : {65536, 1500}) {
    SCOPED_TRACE(mtu);
    ASSERT_EQ(std::system(("ip link set lo mtu " + std::to_string(mtu)).c_str()), 0);
    Hooks hooks;
    hooks.begun = [](parlavox::testing::LineProcess&, int peer_port) {
      const std::string p = std::to_string(peer_port);
      const std::string rules =
          "table inet vanish { chain out { type filter hook output priority 0;"
          " tcp sport " +
          p + " drop; tcp dport " + p + " drop; }; }";
      ASSERT_EQ(std::system(("echo '" + rules + "' | nft -f -").c_str()), 0);
    };
    // The namespace is this test's own: nothing else has rules in it.
    hooks.after_interrupt = [](parlavox::testing::LineProcess&) {
      std::system("nft flush ruleset");
    };
    // With the peer gone, little more leaves before writes stop making progress, and the
    // write bound ends the session (the connection's own limit on unacknowledged data, 12 s,
    // would end it soon after).
    run({.mode = "vanish",
         .begun = "vanishing",
         .watch = 16s,
         .ended = kTask + "realtime: flush: websocket: write: i/o timeout\n",
         .within = 15,
         .cause = "the connection stalled",
         .buffers = Buffers::defaults},
        hooks);
  }
  std::system("ip link set lo mtu 65536");
}

// Each with the peer holding TCP open and silent, and with the peer answering the engine's
// close frame and ending TLS and TCP as it should: the session ends within a second, and the
// line names what the service did wrong.
TEST_F(RealtimePeers, ProtocolViolationsEndWithinASecondAndAreNamed) {
  const std::pair<std::string, std::string> violations[] = {
      {"utf8", "the WebSocket frame payload was not valid utf8"},
      {"masked", "the WebSocket frame was masked"},
      {"continuation", "the WebSocket continuation frame was unexpected"},
      {"ping126", "the WebSocket control frame size was invalid"},
      {"rsv", "the WebSocket frame contained illegal reserved bits"},
      {"close999", "the WebSocket close frame reason code was invalid"},
      {"close1004", "the WebSocket close frame reason code was invalid"},
      {"close1005", "the WebSocket close frame reason code was invalid"},
      {"close1byte", "the WebSocket close frame payload size was invalid"},
      {"closeutf8", "the WebSocket close frame payload was not valid utf8"},
  };
  for (const auto& [kind, what] : violations) {
    for (const char* then : {"hold", "answer"}) {
      run({.mode = "violate-" + kind + "-" + then,
           .begun = "violated",
           .watch = 2s,
           .ended = kTask + "realtime: read: websocket: protocol violation: " + what + "\n",
           .within = 1,
           .cause = "the service broke the WebSocket protocol"});
    }
  }
}

// A service that takes the audio at 80 % of its rate, for a minute: the audio that reaches it
// stays about two seconds behind at worst, the engine drops the oldest and says so once, and
// the session goes on. Under the system's buffer sizes, where the kernel would hold a minute.
TEST_F(RealtimePeers, ASlowServiceGetsCurrentAudioAndTheDropsAreLogged) {
  boost::json::object result;
  Hooks hooks;
  hooks.before_interrupt = [&](parlavox::testing::LineProcess& peer, testing_support::Quorvin& q) {
    const std::string line = peer.read_line(20s);
    ASSERT_TRUE(line.starts_with("result ")) << line;
    result = boost::json::parse(line.substr(7)).as_object();
    std::printf("  slow: %s\n", boost::json::serialize(result).c_str());
    const std::string log = q.log();
    const std::string said = "realtime: the service is falling behind: ";
    const auto at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(at, log.rfind(said)) << "one line for the episode\n" << log;
    const double dropped = std::stod(log.substr(at + said.size()));
    std::printf("  slow: the log says: %s\n", log.substr(at, log.find('\n', at) - at).c_str());
    const double missing = result.at("missing_seconds").to_number<double>();
    EXPECT_GT(missing, 5) << "the peer was not slow enough to test anything";
    EXPECT_NEAR(dropped, missing, 0.1 * missing + 0.5) << log;
    EXPECT_LT(result.at("worst_lag_slow").to_number<double>(), 3.0);
    EXPECT_LT(result.at("worst_lag_last_second").to_number<double>(), 1.0);
  };
  run({.mode = "slow", .begun = "slow", .watch = 71s, .buffers = Buffers::defaults}, hooks);
}

// An interrupt ends the session as the service should hear it: a close frame (1000), then TLS
// close_notify, then the FIN.
TEST_F(RealtimePeers, OurCloseIsACloseFrameThenCloseNotifyThenFin) {
  Hooks hooks;
  hooks.after_interrupt = [](parlavox::testing::LineProcess& peer) {
    EXPECT_EQ(peer.read_line(5s), "close 1000, close_notify, FIN");
  };
  run({.mode = "close-seen", .begun = "reading", .watch = 2s}, hooks);
}

// An unknown event of 64 KiB and a transcript of 200 KB reach the engine's standard output and
// its log cut to a few KB a line, each saying how much was left out.
TEST_F(RealtimePeers, TheServicesTextIsCutInEveryLine) {
  Hooks hooks;
  hooks.before_interrupt = [](parlavox::testing::LineProcess&, testing_support::Quorvin& q) {
    const std::string out = testing_support::slurp(q.dir + "/stdout");
    const std::string log = q.log();
    std::printf("  big-texts: %zu bytes of standard output, %zu of log\n", out.size(), log.size());
    for (std::string_view prefix : {"[realtime] event (speaker=0): huge.unknown | {",
                                    "[realtime] transcription raw (speaker=0): {",
                                    "[realtime] transcript completed (speaker=0): word word"}) {
      const auto at = out.find(prefix);
      ASSERT_NE(at, std::string::npos) << prefix;
      const std::string line = out.substr(at, out.find('\n', at) - at);
      EXPECT_LE(line.size(), 8300u) << prefix;
      EXPECT_TRUE(line.ends_with(" bytes left out)")) << line.substr(line.size() - 80);
    }
    const auto at = log.find("transcript [interviewer]: word word");
    ASSERT_NE(at, std::string::npos);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_LE(line.size(), 8300u);
    EXPECT_TRUE(line.ends_with(" bytes left out)"));
    EXPECT_LT(out.size(), 40'000u);
    EXPECT_LT(log.size(), 20'000u);
  };
  run({.mode = "big-texts", .begun = "sent", .watch = 3s, .cpu = 0.6}, hooks);
}

}  // namespace
}  // namespace quorvin
