#include "hub.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "localclient.hpp"
#include "test_engine.hpp"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using testing_support::InProcessEngine;
using testsupport::ws_connect;
using testsupport::ws_read_text;

const std::string kLive = R"({"type":"status","text":"● Live"})";

TEST(Frames, CompactJsonInFieldOrderWithHtmlSafeEscapes) {
  EXPECT_EQ(encode(transcriptFrame{.Speaker = "interviewer", .Text = "Tell me about yourself."}),
            R"({"type":"transcript","speaker":"interviewer","text":"Tell me about yourself."})");
  EXPECT_EQ(encode(suggestionFrame{.Text = "a<b> & \xe2\x80\xa8"}),
            R"({"type":"suggestion","text":"a\u003cb\u003e \u0026 \u2028"})");
  EXPECT_EQ(encode(ocrFrame{.Text = "x"}), R"({"type":"ocr","text":"x"})");
  EXPECT_EQ(text_frame(std::string(200, 'a')).substr(0, 4), std::string("\x81\x7e\x00\xc8", 4));
}

TEST(Hub, EveryPageIsGreetedWhenAnotherConnects) {
  InProcessEngine e;
  int a = ws_connect(e.port, "/ws", "parlavox://localhost");
  ASSERT_GE(a, 0);
  EXPECT_EQ(ws_read_text(a, 5s), kLive);
  int b = ws_connect(e.port, "/ws", "");
  ASSERT_GE(b, 0);
  EXPECT_EQ(ws_read_text(b, 5s), kLive);
  EXPECT_EQ(ws_read_text(a, 5s), kLive);
  EXPECT_EQ(e.engine.hub->size(), 2u);
  ::close(a);
  ::close(b);
}

TEST(Hub, ASetStatusReachesEveryPageAndGreetsTheLaterOnes) {
  InProcessEngine e;
  const std::string stopped = R"({"type":"status","text":"⚠ stopped"})";
  int a = ws_connect(e.port, "/ws", "");
  ASSERT_GE(a, 0);
  EXPECT_EQ(ws_read_text(a, 5s), kLive);
  e.engine.hub->set_status("⚠ stopped");
  EXPECT_EQ(ws_read_text(a, 5s), stopped);
  int b = ws_connect(e.port, "/ws", "");
  ASSERT_GE(b, 0);
  EXPECT_EQ(ws_read_text(b, 5s), stopped);
  EXPECT_EQ(ws_read_text(a, 5s), stopped);
  ::close(a);
  ::close(b);
}

TEST(Hub, HandshakeRefusalsInOrder) {
  InProcessEngine e;
  struct Case {
    std::string request;
    int status;
    std::string body;  // the status's standard reason phrase
  };
  auto req = [](std::string method, std::string extra) {
    return method + " /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  };
  const std::string good = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const Case cases[] = {
      {req("GET", ""), 400, "Bad Request\n"},
      {req("GET", "Connection: Upgrade\r\n"), 400, "Bad Request\n"},
      {req("POST", "Connection: Upgrade\r\nUpgrade: websocket\r\n"), 405, "Method Not Allowed\n"},
      {req("GET", "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"), 400,
       "Bad Request\n"},
      {req("GET",
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: c2hvcnQ=\r\n"),
       400, "Bad Request\n"},
      {req("GET",
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n" + good),
       400, "Bad Request\n"},
  };
  for (const auto& c : cases) {
    int fd = testsupport::dial(e.port);
    testsupport::send_all(fd, c.request);
    auto r = testsupport::read_reply(fd, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->header("Sec-Websocket-Version"), "13");
    EXPECT_EQ(r->body, c.body);
    ::close(fd);
  }
  testsupport::HttpReply refused;
  EXPECT_EQ(ws_connect(e.port, "/ws", "https://evil.example", &refused), -1);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden\n");
  EXPECT_EQ(e.engine.hub->size(), 0u);
}

TEST(Hub, AccepetedHandshakeCarriesOnlyTheUpgradeHeaders) {
  InProcessEngine e;
  testsupport::HttpReply reply;
  int fd = ws_connect(e.port, "/ws", "", &reply);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(reply.status, 101);
  EXPECT_EQ(reply.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455
  EXPECT_EQ(reply.headers.size(), 3u);
  ::close(fd);
}

TEST(Hub, DeadPageIsRemovedWhileOthersStillReceive) {
  InProcessEngine e;
  int live = ws_connect(e.port, "/ws", "");
  int dead = ws_connect(e.port, "/ws", "");
  ASSERT_GE(live, 0);
  ASSERT_GE(dead, 0);
  // Each page is in the hub once it has its greeting; each connection is taken on a thread of
  // its own, so one page's greeting says nothing of the other's.
  EXPECT_EQ(ws_read_text(live, 5s), kLive);
  EXPECT_EQ(ws_read_text(dead, 5s), kLive);
  ::close(dead);
  // The first write to a closed peer may still be accepted by the kernel; the next fails.
  for (int i = 0; i < 5 && e.engine.hub->size() == 2; ++i) {
    e.engine.hub->broadcast(suggestionFrame{.Text = "probe"});
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(e.engine.hub->size(), 1u);
  e.engine.hub->broadcast(suggestionFrame{.Text = "after"});
  std::optional<std::string> last;
  while (auto m = ws_read_text(live, 500ms)) last = m;
  EXPECT_EQ(last, R"({"type":"suggestion","text":"after"})");
  ::close(live);
}

// A page that stops reading holds each broadcast for the write limit at most, and only once:
// the write that ran out of time fails even when the kernel would take the rest of it later.
TEST(Hub, StalledPageCostsTheOthersOneWriteLimit) {
  InProcessEngine e;
  int live = ws_connect(e.port, "/ws", "");
  ASSERT_GE(live, 0);
  int stalled = ws_connect(e.port, "/ws", "");
  ASSERT_GE(stalled, 0);
  int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EXPECT_EQ(ws_read_text(live, 5s), kLive);
  EXPECT_EQ(ws_read_text(live, 5s), kLive);  // the second page's greeting: both are in the hub

  // A long streamed answer: every piece is a frame with the whole text so far.
  constexpr int kPieces = 400;
  std::vector<Clock::time_point> arrivals;
  std::thread reader([&] {
    while (arrivals.size() < kPieces) {
      if (!ws_read_text(live, 10s)) break;
      arrivals.push_back(Clock::now());
    }
  });
  std::string answer;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kPieces; ++i) {
    answer += std::string(249, static_cast<char>('a' + i % 26)) + " ";
    e.engine.hub->broadcast(suggestionFrame{.Text = answer});
  }
  reader.join();
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(e.engine.hub->size(), 1u);
  EXPECT_TRUE(log.ends_with("[quorvin] ws: removed a page: write: i/o timeout\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(kPieces));

  // Waits on the stalled page show as gaps between the live page's frames.
  Clock::duration stall{}, longest{};
  int waits = 0;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    auto gap = arrivals[i] - arrivals[i - 1];
    if (gap < 1s) continue;
    ++waits;
    stall += gap;
    longest = std::max(longest, gap);
  }
  EXPECT_EQ(waits, 1);
  EXPECT_GE(longest, 1900ms);  // the page had its full two seconds
  EXPECT_LT(stall, 3500ms);    // and no more than once
  ::close(stalled);
  ::close(live);
}

TEST(Bridge, TurnsEventsIntoFrames) {
  InProcessEngine e;
  std::thread bridge([&] { bridgeBusToHub(e.engine.run_ctx, *e.engine.bus, *e.engine.hub); });
  int page = ws_connect(e.port, "/ws", "");
  ASSERT_GE(page, 0);
  EXPECT_EQ(ws_read_text(page, 5s), kLive);
  std::this_thread::sleep_for(50ms);  // the bridge subscribes when it starts
  e.engine.bus->Publish(event::Transcript{event::SpeakerInterviewer, "partial", false});
  e.engine.bus->Publish(event::Transcript{event::SpeakerUser, "Hello there.", true});
  EXPECT_EQ(ws_read_text(page, 5s),
            R"({"type":"transcript","speaker":"user","text":"Hello there."})");
  e.engine.bus->Publish(event::Suggestion{"So", true});
  EXPECT_EQ(ws_read_text(page, 5s), R"({"type":"suggestion","text":"So"})");
  e.engine.bus->Publish(event::VisualContext{"def f():", true});
  EXPECT_EQ(ws_read_text(page, 5s), R"({"type":"ocr","text":"def f():"})");
  EXPECT_EQ(ws_read_text(page, 200ms), std::nullopt);
  ::close(page);
  e.stop_run();  // the bridge ends with the run context
  bridge.join();
}

// Reads `fd` until `frame` arrives and, for `settle`, nothing follows it, or `timeout` passes; the
// last frame read.
std::string last_frame(int fd, const std::string& frame, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds settle = 0ms) {
  std::string last;
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (last == frame && settle == 0ms) break;
    auto wait =
        last == frame ? settle : std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    auto m = ws_read_text(fd, wait);
    if (!m) {
      if (last == frame) break;
      continue;
    }
    last = std::move(*m);
  }
  return last;
}

// A page that reads every frame as it comes, on a thread of its own.
class ReadingPage {
 public:
  explicit ReadingPage(int fd) : fd_(fd), thread_([this] { read(); }) {}
  ~ReadingPage() {
    stop_ = true;
    thread_.join();
  }
  // As `last_frame` of a socket.
  std::string last_frame(const std::string& frame, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds settle = 0ms) {
    std::unique_lock lock(mu_);
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (last_ == frame) {
        auto n = count_;
        if (!cv_.wait_for(lock, settle, [&] { return count_ != n; })) break;
      } else {
        cv_.wait_until(lock, end, [&] { return last_ == frame; });
      }
    }
    return last_;
  }

 private:
  void read() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      auto m = ws_read_text(fd_, 10s);  // a large frame takes a while
      if (!m) return;
      std::lock_guard lock(mu_);
      last_ = std::move(*m);
      ++count_;
      cv_.notify_all();
    }
  }
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string last_;
  std::size_t count_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A streamed answer whose pieces come in a burst while the bridge is held in a write to a page
// that has stopped reading: at the start of the answer, in its middle or just before its end.
// Once that page reads again (or, stalled for good, is removed), every page's last frame is the
// whole answer, and its end was printed.
TEST(Bridge, EveryPageEndsWithTheWholeAnswerAfterAHold) {
  enum class At { start, middle, end };
  struct Case {
    int pieces;
    At held_at;
    bool released;  // false: the page never reads again and is removed after the write limit
  };
  std::vector<Case> cases;
  for (int n : {63, 64, 65, 500}) {
    for (At at : {At::start, At::middle, At::end}) cases.push_back({n, at, true});
  }
  cases.push_back({500, At::middle, false});
  auto run = [](const Case& c) {
    InProcessEngine e;
    std::thread bridge([&] { bridgeBusToHub(e.engine.run_ctx, *e.engine.bus, *e.engine.hub); });
    std::shared_ptr<void> stop_bridge(nullptr, [&](void*) {
      e.stop_run();
      bridge.join();
    });
    int held = ws_connect(e.port, "/ws", "");
    ASSERT_GE(held, 0);
    std::shared_ptr<void> close_held(nullptr, [&](void*) { ::close(held); });
    ASSERT_EQ(ws_read_text(held, 5s), kLive);
    int reader_fd = ws_connect(e.port, "/ws", "");
    ASSERT_GE(reader_fd, 0);
    std::shared_ptr<void> close_reader(nullptr, [&](void*) { ::close(reader_fd); });
    ASSERT_EQ(ws_read_text(held, 5s), kLive);
    ASSERT_EQ(ws_read_text(reader_fd, 5s), kLive);
    ReadingPage reader(reader_fd);
    // The bridge reads the bus once it has subscribed: the first line to reach a page says so,
    // and a last one, after it, reaches both pages behind any others.
    auto line = [](const std::string& text) {
      return encode(transcriptFrame{.Speaker = "interviewer", .Text = text});
    };
    bool subscribed = false;
    for (int i = 0; i < 250 && !subscribed; ++i) {
      e.engine.bus->Publish(event::Transcript{event::SpeakerInterviewer, "ready", true});
      subscribed = reader.last_frame(line("ready"), 20ms) == line("ready");
    }
    ASSERT_TRUE(subscribed);
    e.engine.bus->Publish(event::Transcript{event::SpeakerInterviewer, "go", true});
    ASSERT_EQ(reader.last_frame(line("go"), 5s), line("go"));
    ASSERT_EQ(last_frame(held, line("go"), 5s), line("go"));

    std::string answer;
    auto publish_pieces = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        answer += "w" + std::to_string(i) + " ";
        e.engine.bus->Publish(event::Suggestion{answer, true});
      }
    };
    int before = c.held_at == At::start ? 0 : c.held_at == At::middle ? c.pieces / 2 : c.pieces;
    publish_pieces(0, before);
    if (before > 0) {
      const std::string so_far = encode(suggestionFrame{.Text = answer});
      ASSERT_EQ(reader.last_frame(so_far, 5s), so_far);
      ASSERT_EQ(last_frame(held, so_far, 5s), so_far);
    }
    // A frame far larger than what the sockets' buffers take from a page that does not read (a
    // few MB): once its first bytes reach the held page, the bridge is inside its write and stays
    // there until the page reads.
    e.engine.bus->Publish(event::VisualContext{std::string(16 << 20, 'x'), true});
    int queued = 0;
    for (int i = 0; i < 2500 && queued == 0; ++i) {
      std::this_thread::sleep_for(2ms);
      ::ioctl(held, FIONREAD, &queued);
    }
    ASSERT_GT(queued, 0) << "the bridge never wrote to the held page";

    // Standard output holds the end of the answer, once; nothing else may write there meanwhile.
    ::testing::internal::CaptureStdout();
    publish_pieces(before, c.pieces);
    e.engine.bus->Publish(event::Suggestion{answer, false});
    const std::string whole = encode(suggestionFrame{.Text = answer});
    std::string held_last = c.released ? last_frame(held, whole, 5s, 100ms) : whole;
    std::string reader_last = reader.last_frame(whole, 10s, 100ms);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(held_last, whole);
    EXPECT_EQ(reader_last, whole);
    EXPECT_EQ(e.engine.hub->size(), c.released ? 2u : 1u);
    EXPECT_EQ(printed, "\n[quorvin] suggestion:\n" + answer + "\n");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pieces << " pieces, held at "
                                      << (c.held_at == At::start    ? "the start"
                                          : c.held_at == At::middle ? "the middle"
                                                                    : "the end")
                                      << (c.released ? "" : ", never released"));
    run(c);
  }
}

}  // namespace
}  // namespace quorvin
