// Load test of the engine's page side on loopback: the real server, hub and bus bridge in this
// process, many pages reading their frames, and beside them clients that send garbage, refused
// handshakes, headers that trickle in (finished in time or never), and pages that never read.
//
// The frames are partial suggestions: the bridge sends the newest one it holds, so a frame that a
// newer one overtook before it went out is never sent. Checks, each a FAIL line and exit status 1:
//  - the newest frame of each paced burst reaches every live page;
//  - every live page receives the same frames in order: what is missing is missing for all of
//    them, the frames that newer ones replaced in the bridge's queue;
//  - under overload the newest frame still reaches every live page;
//  - a page that never reads is removed once its write has waited for the write limit, and the
//    live pages then receive again;
//  - garbage and bad handshakes are refused, a header cut off is closed after the header limit,
//    and the engine answers /health throughout.
// Every loop is bounded in count and time; a watchdog ends the run when it overstays.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hub.hpp"
#include "localclient.hpp"
#include "test_engine.hpp"

using namespace quorvin;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

namespace {

struct Options {
  int pages = 64;
  int bursts = 20;
  int burst = 64;
  int overload = 2000;
  int stalled = 4;
  int churn = 8;          // threads of malformed and slow clients
  int churn_rounds = 10;  // each thread; every fifth round waits out the header limit
  int frame_bytes = 200;
  int stall_frame_kb = 256;
  int seconds = 300;
};

std::vector<std::string> g_failures;
std::mutex g_fail_mu;

void failure(const std::string& what) {
  std::lock_guard lock(g_fail_mu);
  if (g_failures.size() < 50) g_failures.push_back(what);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Parses whole server-to-client frames from the front of `buf`; calls `on_text` with each
// payload. False when a frame is not an unmasked, final text frame.
template <typename F>
bool take_frames(std::string& buf, F&& on_text) {
  std::size_t at = 0;
  for (;;) {
    if (buf.size() - at < 2) break;
    auto b0 = static_cast<unsigned char>(buf[at]);
    auto b1 = static_cast<unsigned char>(buf[at + 1]);
    if (b0 != 0x81 || (b1 & 0x80)) return false;
    std::size_t len = b1 & 0x7f, head = 2;
    if (len == 126) {
      if (buf.size() - at < 4) break;
      len = static_cast<unsigned char>(buf[at + 2]) << 8 | static_cast<unsigned char>(buf[at + 3]);
      head = 4;
    } else if (len == 127) {
      if (buf.size() - at < 10) break;
      len = 0;
      for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<unsigned char>(buf[at + i]);
      head = 10;
    }
    if (buf.size() - at < head + len) break;
    on_text(std::string_view(buf).substr(at + head, len));
    at += head + len;
  }
  buf.erase(0, at);
  return true;
}

// The sequence number of a suggestion or screen-text frame "seq:N:…" (`screen` tells which), or
// -1 for a status frame; -2 otherwise.
long frame_seq(std::string_view payload, bool* screen = nullptr) {
  constexpr std::string_view kSuggestion = R"({"type":"suggestion","text":"seq:)";
  constexpr std::string_view kScreen = R"({"type":"ocr","text":"seq:)";
  constexpr std::string_view kStatus = R"({"type":"status","text":")";
  if (payload.substr(0, kStatus.size()) == kStatus) return -1;
  bool is_screen = payload.substr(0, kScreen.size()) == kScreen;
  if (!is_screen && payload.substr(0, kSuggestion.size()) != kSuggestion) return -2;
  if (screen) *screen = is_screen;
  long n = 0;
  std::size_t i = is_screen ? kScreen.size() : kSuggestion.size();
  if (i >= payload.size() || payload[i] < '0' || payload[i] > '9') return -2;
  for (; i < payload.size() && payload[i] >= '0' && payload[i] <= '9'; ++i) {
    n = n * 10 + (payload[i] - '0');
  }
  return n;
}

// The live pages, read by one thread with poll.
class Pages {
 public:
  struct Page {
    int fd = -1;
    std::string buf;
    std::vector<long> seqs;
    std::vector<Clock::time_point> at;
    long newest = -1;
    long last_of_kind[2] = {-1, -1};  // suggestions, screen texts: the bridge keeps no order
                                      // between the two
  };

  explicit Pages(int port, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = testsupport::ws_connect(port, "/ws", "");
      if (fd < 0) {
        failure("a live page could not connect");
        continue;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      pages_.push_back(Page{.fd = fd, .buf = {}, .seqs = {}, .at = {}});
    }
    reader_ = std::thread([this] { read_loop(); });
  }
  ~Pages() {
    stop_ = true;
    reader_.join();
    for (auto& p : pages_) ::close(p.fd);
  }
  std::size_t size() const { return pages_.size(); }

  // Waits until every page has received `seq`; false after `limit`.
  bool wait_for(long seq, Clock::duration limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        bool all = std::all_of(pages_.begin(), pages_.end(),
                               [&](const Page& p) { return p.newest >= seq; });
        if (all) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Waits until no page has received anything for `quiet`, at most `limit`.
  void wait_quiet(Clock::duration quiet, Clock::duration limit) {
    auto end = Clock::now() + limit;
    std::size_t last = total();
    auto since = Clock::now();
    while (Clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      std::size_t now = total();
      if (now != last) {
        last = now;
        since = Clock::now();
      } else if (Clock::now() - since >= quiet) {
        return;
      }
    }
  }
  // A copy of one page's record.
  Page snapshot(std::size_t i) {
    std::lock_guard lock(mu_);
    return Page{.fd = pages_[i].fd, .buf = {}, .seqs = pages_[i].seqs, .at = pages_[i].at};
  }
  // The longest time any page went without a frame between `from` and `to`.
  Clock::duration longest_gap(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mu_);
    Clock::duration worst{};
    for (const auto& p : pages_) {
      auto prev = from;
      for (auto t : p.at) {
        if (t < from || t > to) continue;
        worst = std::max(worst, t - prev);
        prev = t;
      }
    }
    return worst;
  }

 private:
  std::size_t total() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& p : pages_) n += p.seqs.size();
    return n;
  }

  void read_loop() {
    std::vector<pollfd> fds;
    for (const auto& p : pages_) fds.push_back({p.fd, POLLIN, 0});
    std::vector<char> chunk(1 << 20);
    std::vector<bool> gone(pages_.size());
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      auto now = Clock::now();
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || gone[i]) continue;
        Page& p = pages_[i];
        ssize_t n = ::recv(p.fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) {
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            failure("the engine closed a live page");
            gone[i] = true;
            fds[i].events = 0;
          }
          continue;
        }
        p.buf.append(chunk.data(), static_cast<std::size_t>(n));
        bool ok = take_frames(p.buf, [&](std::string_view payload) {
          bool screen = false;
          long seq = frame_seq(payload, &screen);
          if (seq == -1) return;
          long& last = p.last_of_kind[screen ? 1 : 0];
          if (seq < 0) {
            failure("a live page received an unknown frame");
          } else if (seq <= last) {
            failure("a live page received frame " + std::to_string(seq) + " after " +
                    std::to_string(last));
          }
          last = seq;
          p.newest = std::max(p.newest, seq);
          p.seqs.push_back(seq);
          p.at.push_back(now);
        });
        if (!ok) {
          failure("a live page received a broken frame");
          gone[i] = true;
          fds[i].events = 0;
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<Page> pages_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Publishes numbered suggestion (or screen-text) frames; the number gives the order of
// publishing.
class Publisher {
 public:
  explicit Publisher(event::Bus& bus) : bus_(bus) {}
  long publish(std::size_t bytes, bool screen = false) {
    std::lock_guard lock(mu_);
    long seq = next_++;
    std::string text = "seq:" + std::to_string(seq) + ":";
    text.append(bytes > text.size() ? bytes - text.size() : 0, 'x');
    times_.push_back(Clock::now());
    if (screen) {
      bus_.Publish(event::VisualContext{std::move(text), true});
    } else {
      bus_.Publish(event::Suggestion{std::move(text), true});  // partial: no print to stdout
    }
    return seq;
  }
  long next() {
    std::lock_guard lock(mu_);
    return next_;
  }
  Clock::time_point time_of(long seq) {
    std::lock_guard lock(mu_);
    return times_[static_cast<std::size_t>(seq)];
  }

 private:
  event::Bus& bus_;
  std::mutex mu_;
  long next_ = 0;
  std::vector<Clock::time_point> times_;
};

// The frames of [from, to) that page `i` received, in order.
std::vector<long> received(Pages& pages, std::size_t i, long from, long to) {
  auto p = pages.snapshot(i);
  std::vector<long> out;
  for (long s : p.seqs) {
    if (s >= from && s < to) out.push_back(s);
  }
  return out;
}

// Every live page got each of `seqs` (ascending).
bool all_received(Pages& pages, const std::vector<long>& seqs, const char* phase) {
  if (seqs.empty()) return true;
  std::map<long, int> missing;  // frame → pages without it
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto got = received(pages, i, seqs.front(), seqs.back() + 1);
    for (long seq : seqs) {
      if (!std::binary_search(got.begin(), got.end(), seq)) ++missing[seq];
    }
  }
  for (auto [seq, n] : missing) {
    failure(std::string(phase) + ": frame " + std::to_string(seq) + " missing at " +
            std::to_string(n) + " of " + std::to_string(pages.size()) + " live pages");
  }
  return missing.empty();
}

// Every live page got the same frames of [from, to); their number.
long same_everywhere(Pages& pages, long from, long to, const char* phase) {
  auto first = received(pages, 0, from, to);
  for (std::size_t i = 1; i < pages.size(); ++i) {
    if (received(pages, i, from, to) != first) {
      failure(std::string(phase) +
              ": live pages received different frames (a frame was lost "
              "for some pages only)");
      break;
    }
  }
  return static_cast<long>(first.size());
}

// Paced bursts: the newest frame of each reaches every page. Prints the figures.
void paced(Pages& pages, Publisher& pub, const Options& o, int bursts, const char* phase) {
  long from = pub.next();
  auto start = Clock::now();
  std::vector<long> newest;
  for (int b = 0; b < bursts; ++b) {
    long last = 0;
    for (int i = 0; i < o.burst; ++i) last = pub.publish(static_cast<std::size_t>(o.frame_bytes));
    newest.push_back(last);
    if (!pages.wait_for(last, 20s)) {
      failure(std::string(phase) + ": burst " + std::to_string(b) + " did not reach every page");
      break;
    }
  }
  auto elapsed = Clock::now() - start;
  long to = pub.next();
  bool whole = all_received(pages, newest, phase);
  long sent = same_everywhere(pages, from, to, phase);
  std::vector<double> lat;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto p = pages.snapshot(i);
    for (std::size_t k = 0; k < p.seqs.size(); ++k) {
      if (p.seqs[k] >= from && p.seqs[k] < to) lat.push_back(ms(p.at[k] - pub.time_of(p.seqs[k])));
    }
  }
  std::sort(lat.begin(), lat.end());
  double secs = Seconds(elapsed).count();
  std::printf(
      "%-9s %d bursts of %d frames (%d bytes): %ld frames, %s, %ld sent (the rest replaced by "
      "newer ones); %.0f frames/s, %.0f page frames/s; publish to page median %.2f ms, p99 "
      "%.2f ms\n",
      phase, bursts, o.burst, o.frame_bytes, to - from,
      whole ? "each burst's newest at every page" : "A NEWEST FRAME LOST", sent,
      static_cast<double>(to - from) / secs, static_cast<double>(to - from) * pages.size() / secs,
      lat.empty() ? 0 : lat[lat.size() / 2], lat.empty() ? 0 : lat[lat.size() * 99 / 100]);
}

void overload(Pages& pages, Publisher& pub, const Options& o) {
  long from = pub.next();
  auto start = Clock::now();
  for (int i = 0; i < o.overload; ++i) pub.publish(static_cast<std::size_t>(o.frame_bytes));
  auto published = Clock::now() - start;
  long to = pub.next();
  if (!pages.wait_for(to - 1, 10s)) failure("overload: the newest frame did not reach every page");
  pages.wait_quiet(300ms, 30s);
  // The queue is empty now: a fence frame must reach every page.
  long fence = pub.publish(16);
  if (!pages.wait_for(fence, 10s)) failure("overload: the fence frame did not reach every page");
  long delivered = same_everywhere(pages, from, to, "overload");
  std::printf(
      "%-9s %d frames published in %.1f ms: %ld reached every page, %ld replaced by newer ones "
      "in the bridge's queue\n",
      "overload", o.overload, ms(published), delivered, (to - from) - delivered);
}

void stalled(Pages& pages, Publisher& pub, const Options& o, testing_support::InProcessEngine& e) {
  std::vector<int> fds;
  for (int i = 0; i < o.stalled; ++i) {
    int fd = testsupport::ws_connect(e.port, "/ws", "");
    if (fd < 0) {
      failure("stalled: a page could not connect");
      continue;
    }
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fds.push_back(fd);  // never read again
  }
  // The hub adds a page just after writing its 101.
  for (int i = 0; i < 5000 && e.engine.hub->size() < pages.size() + fds.size(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // The hub's size over time, to see each removal.
  std::atomic<bool> watching{true};
  std::vector<std::pair<Clock::time_point, std::size_t>> sizes;
  std::thread monitor([&] {
    std::size_t last = e.engine.hub->size();
    while (watching) {
      std::size_t now = e.engine.hub->size();
      if (now < last) sizes.emplace_back(Clock::now(), now);
      last = now;
      std::this_thread::sleep_for(1ms);
    }
  });
  // Small frames all the while, as a stream of partial answers would come.
  std::atomic<bool> ticking{true};
  long tick_from = pub.next();
  std::thread ticker([&] {
    for (int i = 0; i < 100000 && ticking; ++i) {
      pub.publish(static_cast<std::size_t>(o.frame_bytes));
      std::this_thread::sleep_for(1ms);
    }
  });
  auto start = Clock::now();
  const std::size_t target = pages.size();
  int big = 0;
  for (; big < 64 && e.engine.hub->size() > target; ++big) {
    // Screen texts: a newer partial suggestion would take the place of a large one in the
    // bridge's queue before it went out.
    long seq = pub.publish(static_cast<std::size_t>(o.stall_frame_kb) * 1024, true);
    if (!pages.wait_for(seq, 4s * (o.stalled + 2))) {
      failure("stalled: a frame did not reach the live pages");
      break;
    }
  }
  auto removed_by = Clock::now();
  ticking = false;
  ticker.join();
  watching = false;
  monitor.join();
  pages.wait_quiet(300ms, 30s);
  long fence = pub.publish(16);
  if (!pages.wait_for(fence, 10s)) failure("stalled: the fence frame did not reach every page");
  long to = fence;
  long delivered = same_everywhere(pages, tick_from, to, "stalled");
  if (e.engine.hub->size() > target) failure("stalled: a page that never reads stayed in the hub");

  // Each removal after the first counts from the one before: the broadcast writes one page at
  // a time.
  std::string removals;
  auto prev = start;
  for (auto [t, n] : sizes) {
    if (!removals.empty()) removals += ", ";
    char one[32];
    std::snprintf(one, sizeof one, "%.2f", Seconds(t - prev).count());
    removals += one;
    prev = t;
  }
  std::printf(
      "%-9s %zu pages that never read: removed after %s s (the first from the stall's start); "
      "%d frames of %d KiB to fill them; live pages waited up to %.2f s for a frame; %ld frames "
      "published meanwhile, %ld reached every page, %ld replaced by newer ones\n",
      "stalled", fds.size(), removals.empty() ? "-" : removals.c_str(), big, o.stall_frame_kb,
      Seconds(pages.longest_gap(start, removed_by)).count(), to - tick_from, delivered,
      (to - tick_from) - delivered);
  for (int fd : fds) ::close(fd);
}

// The malformed and slow clients, several threads of them.
struct Churn {
  std::atomic<int> garbage{0}, garbage_refused{0}, garbage_reset{0};
  std::atomic<int> bad_handshakes{0};
  std::atomic<int> trickled_pages{0};
  std::atomic<int> cut_headers{0};
  std::atomic<int> health{0};
  std::mutex mu;
  double cut_min = 1e9, cut_max = 0;
};

std::string read_head(int fd, Clock::duration limit) {
  std::string head;
  auto end = Clock::now() + limit;
  while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    if (::recv(fd, &c, 1, 0) != 1) break;
    head += c;
  }
  return head;
}

void churn_round(Churn& c, int port, std::minstd_rand& rng, int kind) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string good =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  switch (kind) {
    case 0: {  // garbage bytes
      std::string junk(1 + rng() % 300, '\0');
      for (auto& ch : junk) ch = static_cast<char>(rng() % 256);
      junk[0] = static_cast<char>(0x80 | (rng() % 128));  // no method starts like this
      junk += "\r\n\r\n";
      int fd = testsupport::dial(port);
      if (fd < 0) return failure("churn: could not connect");
      testsupport::send_all(fd, junk);
      std::string answer = testsupport::read_until_close(fd, 6s);
      ::close(fd);
      ++c.garbage;
      if (answer.starts_with("HTTP/1.1 400 ")) {
        ++c.garbage_refused;
      } else if (answer.empty()) {
        ++c.garbage_reset;  // refused, but the close overtook the answer
      } else {
        failure("churn: garbage got " + answer.substr(0, 40));
      }
      return;
    }
    case 1: {  // refused handshakes
      struct Bad {
        std::string request;
        const char* status;
      };
      const Bad bad[] = {
          {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "400"},
          {good + "Sec-WebSocket-Key: c2hvcnQ=\r\n\r\n", "400"},
          {"POST" + good.substr(3) + key + "\r\n", "405"},
          {good + key + "Origin: https://evil.example\r\n\r\n", "403"},
          {"GET /ws HTTP/1.1\r\nHost: evil.example\r\n\r\n", "403"},
      };
      const Bad& b = bad[rng() % std::size(bad)];
      auto reply = testsupport::parse_reply([&] {
        int fd = testsupport::dial(port);
        if (fd < 0) return std::string();
        testsupport::send_all(fd, b.request);
        auto r = testsupport::read_reply(fd, 6s);
        ::close(fd);
        return r ? r->raw : std::string();
      }());
      ++c.bad_handshakes;
      if (std::to_string(reply.status) != b.status) {
        failure("churn: a bad handshake got " + std::to_string(reply.status) + ", not " + b.status);
      }
      return;
    }
    case 2: {  // a handshake that trickles in within the header limit, then a short-lived page
      int fd = testsupport::dial(port);
      if (fd < 0) return failure("churn: could not connect");
      std::string req = good + key + "\r\n";
      for (std::size_t at = 0; at < req.size(); at += 16) {
        testsupport::send_all(fd, req.substr(at, 16));
        std::this_thread::sleep_for(20ms);
      }
      std::string head = read_head(fd, 6s);
      if (!head.starts_with("HTTP/1.1 101 ")) {
        ::close(fd);
        failure("churn: a trickled handshake got " + head.substr(0, 30));
        return;
      }
      std::string buf = testsupport::read_until_close(fd, 200ms);
      if (!take_frames(buf, [](std::string_view p) {
            if (frame_seq(p) == -2) failure("churn: a short-lived page received an unknown frame");
          })) {
        failure("churn: a short-lived page received a broken frame");
      }
      ::close(fd);  // the hub notices at its next frame
      ++c.trickled_pages;
      return;
    }
    case 3: {  // a header that stops half-way: closed after the header limit, unanswered
      int fd = testsupport::dial(port);
      if (fd < 0) return failure("churn: could not connect");
      auto start = Clock::now();
      testsupport::send_all(fd, "GET /ws HTTP/1.1\r\n");
      testsupport::send_all(fd, "Host: 127.0.0.1\r\n");
      std::string answer = testsupport::read_until_close(fd, 8s);
      double secs = Seconds(Clock::now() - start).count();
      ::close(fd);
      if (!answer.empty()) failure("churn: a cut-off header was answered");
      if (secs >= 7.9) failure("churn: a cut-off header was not closed");
      ++c.cut_headers;
      std::lock_guard lock(c.mu);
      c.cut_min = std::min(c.cut_min, secs);
      c.cut_max = std::max(c.cut_max, secs);
      return;
    }
    default: {  // a keep-alive client asking for /health
      int fd = testsupport::dial(port);
      if (fd < 0) return failure("churn: could not connect");
      for (int i = 0; i < 3; ++i) {
        testsupport::send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        auto r = testsupport::read_reply(fd, 6s);
        if (!r || r->status != 200 || r->body != "ok\n") {
          failure("churn: /health did not answer ok");
          break;
        }
      }
      ::close(fd);
      ++c.health;
    }
  }
}

bool parse_int(const char* s, int& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!end || *end || v < 0 || v > 10'000'000) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const std::map<std::string, int*> flags = {
      {"--pages", &o.pages},
      {"--bursts", &o.bursts},
      {"--burst", &o.burst},
      {"--overload", &o.overload},
      {"--stalled", &o.stalled},
      {"--churn", &o.churn},
      {"--churn-rounds", &o.churn_rounds},
      {"--frame-bytes", &o.frame_bytes},
      {"--stall-frame-kb", &o.stall_frame_kb},
      {"--seconds", &o.seconds},
  };
  for (int i = 1; i < argc; ++i) {
    auto it = flags.find(argv[i]);
    if (it == flags.end() || i + 1 == argc || !parse_int(argv[i + 1], *it->second)) {
      std::fprintf(stderr, "usage: %s", argv[0]);
      for (const auto& [name, v] : flags) std::fprintf(stderr, " [%s N]", name.c_str());
      std::fprintf(stderr, "\n");
      return 2;
    }
    ++i;
  }
  if (o.pages < 1 || o.burst > 64) {
    std::fprintf(stderr, "loadtest: --pages must be at least 1 and --burst at most 64\n");
    return 2;
  }
  std::thread([limit = o.seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(limit));
    std::fprintf(stdout, "FAIL: the run took longer than %d s\n", limit);
    std::fflush(stdout);
    std::_Exit(1);
  }).detach();

  auto run_start = Clock::now();
  testing_support::InProcessEngine e;
  std::thread bridge([&] { bridgeBusToHub(e.engine.run_ctx, *e.engine.bus, *e.engine.hub); });
  std::printf(
      "loadtest: %d live pages, %d pages that never read, %d threads of malformed and "
      "slow clients, on 127.0.0.1:%d\n",
      o.pages, o.stalled, o.churn, e.port);
  {
    Pages pages(e.port, o.pages);
    Publisher pub(*e.engine.bus);
    // The bridge subscribes when its thread starts: until a frame gets through, frames are
    // published to nobody.
    bool through = false;
    for (int i = 0; i < 1000 && !through; ++i) through = pages.wait_for(pub.publish(16), 10ms);
    if (!through) failure("no frame reached the pages");

    Churn churn;
    std::vector<std::thread> clients;
    for (int t = 0; t < o.churn; ++t) {
      clients.emplace_back([&, t] {
        std::minstd_rand rng(1234 + t);
        for (int r = 0; r < o.churn_rounds; ++r) {
          churn_round(churn, e.port, rng, (t + r) % 5);
        }
      });
    }

    paced(pages, pub, o, o.bursts, "paced");
    overload(pages, pub, o);
    // Short-lived pages come and go all the time: the stall is measured without them.
    for (auto& t : clients) t.join();
    // Pages the churn left behind are gone once a frame finds them closed.
    for (int i = 0; i < 50 && e.engine.hub->size() > pages.size(); ++i) {
      e.engine.hub->broadcast(statusFrame{.Text = "probe"});
      std::this_thread::sleep_for(10ms);
    }
    if (e.engine.hub->size() != pages.size()) failure("churn: a closed page stayed in the hub");
    stalled(pages, pub, o, e);
    paced(pages, pub, o, 2, "after");
    if (testsupport::request(e.port, "GET", "/health").body != "ok\n") {
      failure("after: /health did not answer ok");
    }
    if (e.engine.hub->size() != pages.size()) {
      failure("after: the hub holds " + std::to_string(e.engine.hub->size()) + " pages, not " +
              std::to_string(pages.size()));
    }
    std::printf(
        "%-9s %d garbage (%d answered 400, %d closed before the answer was read), %d refused "
        "handshakes, %d trickled handshakes became pages, %d cut-off headers closed after "
        "%.2f-%.2f s, %d keep-alive /health clients\n",
        "churn", churn.garbage.load(), churn.garbage_refused.load(), churn.garbage_reset.load(),
        churn.bad_handshakes.load(), churn.trickled_pages.load(), churn.cut_headers.load(),
        churn.cut_headers ? churn.cut_min : 0.0, churn.cut_max, churn.health.load());
  }
  e.stop_run();
  bridge.join();
  std::printf("total     %.1f s\n", Seconds(Clock::now() - run_start).count());
  if (!g_failures.empty()) {
    for (const auto& f : g_failures) std::printf("FAIL: %s\n", f.c_str());
    return 1;
  }
  std::printf("PASS\n");
  return 0;
}
