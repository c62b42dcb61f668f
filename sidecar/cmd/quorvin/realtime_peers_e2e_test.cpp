// The engine against realtime services that misbehave (testsupport/realtime_peers.py), under
// its real TLS and with a capture program that feeds a tone: whatever the service does, the
// engine never spins, the session ends (or goes on) with the failure that names the cause, and
// an interrupt still ends the engine at once. It runs in a network namespace of its own, whose
// small TCP buffers make a peer that stops reading stall the engine's writes within a second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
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

// A private network namespace with its loopback up and small TCP buffers; false when this
// process may not make one.
bool own_network() {
  if (!testsupport::private_loopback()) return false;
  std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 8192 16384\n";
  std::ofstream("/proc/sys/net/ipv4/tcp_rmem") << "4096 8192 16384\n";
  return true;
}

// A capture program that writes 20 ms of a 500 Hz tone every 20 ms until its reader leaves.
void write_capture_program(const std::filesystem::path& tools) {
  std::ofstream(tools / "ffmpeg") << R"(#!/usr/bin/python3
import math, struct, sys, time
block = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * i / 48))) for i in range(480))
next_at = time.monotonic()
try:
    while True:
        sys.stdout.buffer.write(block)
        sys.stdout.buffer.flush()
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
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Case {
  std::string mode;
  // What the peer says when its misbehaviour has begun; the episode is watched from there.
  std::string begun;
  std::chrono::seconds watch;
  // The engine log's line for the session's end; empty: the session goes on.
  std::string ended;
};

const std::string kTask = "audio/realtime/system: ";

// One peer and one engine: the episode as the case says.
void episode(const Case& c, const std::string& ca, const std::filesystem::path& tools) {
  parlavox::testing::LineProcess peer(
      {"/usr/bin/python3", REALTIME_PEERS, c.mode, ca + "/server.pem", ca + "/server.key"});
  const std::string peer_port = peer.read_line();
  int port = testsupport::free_port();
  testing_support::Quorvin q({"--port", std::to_string(port)},
                             {"OPENAI_API_KEY=sk-peers", "OPENAI_API_HOST=127.0.0.1:" + peer_port,
                              "BUNDLED_TOOLS_DIR=" + tools.string(), "LOOPBACK_DEVICE_INDEX="});
  ASSERT_TRUE(q.wait_healthy(port)) << q.err();
  ASSERT_EQ(peer.read_line(20s), "session") << q.log();
  ASSERT_EQ(peer.read_line(20s), c.begun) << q.log();

  // The engine's CPU share in each second of the episode.
  std::future<double> answered;
  if (c.mode == "stall") {
    answered = std::async(std::launch::async, [port] {
      std::this_thread::sleep_for(3s);  // the uplink has stalled by then
      return change_language(port);
    });
  }
  std::vector<double> shares;
  double cpu = testsupport::cpu_seconds(q.pid);
  auto next = Clock::now() + 1s;
  for (int s = 0; s < c.watch.count(); ++s, next += 1s) {
    std::this_thread::sleep_until(next);
    double now = testsupport::cpu_seconds(q.pid);
    shares.push_back(now - cpu);
    cpu = now;
  }
  double busiest = *std::max_element(shares.begin(), shares.end());
  std::printf("  %-12s busiest second of the episode: %.1f %% of a core\n", c.mode.c_str(),
              busiest * 100);
  EXPECT_LT(busiest, 0.25) << "the engine used " << busiest * 100 << " % of a core in a second";

  const std::string log = q.log();
  if (c.ended.empty()) {
    EXPECT_EQ(log.find(kTask), std::string::npos) << log;
    EXPECT_NE(log.find("transcript [interviewer]: the session goes on"), std::string::npos) << log;
  } else {
    EXPECT_NE(log.find(c.ended), std::string::npos) << log;
    EXPECT_EQ(log.find(kTask), log.rfind(kTask)) << "one failure only\n" << log;
  }
  if (answered.valid()) {
    double took = answered.get();
    std::printf("  %-12s /response-language answered after %.1f s\n", c.mode.c_str(), took);
    EXPECT_GT(took, 0) << "/response-language did not answer";
    EXPECT_LT(took, 9.5) << "/response-language took " << took << " s";
    EXPECT_NE(testing_support::slurp(q.dir + "/stdout")
                  .find("[realtime] SetTranscriptionLanguage: websocket: write: i/o timeout\n"),
              std::string::npos);
  }
  auto interrupted = Clock::now();
  ::kill(q.pid, SIGINT);
  EXPECT_EQ(q.wait_exit(5s), 0);
  EXPECT_LT(Clock::now() - interrupted, 2s) << "the interrupt took long to end the engine";
}

TEST(RealtimePeers, NoSpinNoHangAndTheFailureNamesTheCause) {
  if (!own_network()) GTEST_SKIP() << "cannot make a network namespace (needs root)";
  const std::string& task = kTask;
  const Case cases[] = {
      {"close-open", "closed", 4s,
       task + "realtime: read: websocket: close 1000 (normal): session over\n"},
      {"stall-close", "closed", 3s,
       task + "realtime: read: websocket: close 1000 (normal): session over\n"},
      {"relay-close", "closed", 3s,
       task + "realtime: read: websocket: close 1000 (normal): session over\n"},
      {"stall-ping", "pinged", 6s, ""},
      {"reset", "pinged", 4s, task + "realtime: read: websocket: read: connection reset by peer\n"},
      {"oversize", "sent", 3s, task + "realtime: read: websocket: read limit exceeded\n"},
      // A language change while the uplink is stalled answers once the stalled write has
      // failed, and the session ends with that failure.
      {"stall", "stalled", 13s, task + "realtime: flush: websocket: write: i/o timeout\n"},
  };
  const std::string ca = parlavox::testing::test_ca_dir();
  std::vector<std::unique_ptr<parlavox::testing::ScopedEnv>> no_proxy;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    no_proxy.push_back(std::make_unique<parlavox::testing::ScopedEnv>(name, std::nullopt));
  }
  // The engine inherits these (a variable given twice would keep its first value).
  parlavox::testing::ScopedEnv trust("SSL_CERT_FILE", ca + "/ca.pem");
  parlavox::testing::ScopedEnv trust_dir("SSL_CERT_DIR", std::nullopt);
  char tmpl[] = "/tmp/quorvin-peers-XXXXXX";
  const std::filesystem::path tools = ::mkdtemp(tmpl);
  write_capture_program(tools);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    try {
      episode(c, ca, tools);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();  // the next case still runs
    }
  }
  std::filesystem::remove_all(tools);
}

}  // namespace
}  // namespace quorvin
