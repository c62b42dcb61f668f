// The figures of scripts/perf-report.sh that need the real programs running: the relay of a chat
// stream through the engine to a page, the raw loopback round trip beside it, the time from the
// end of a spoken question to the first suggestion at the page, and the engine's memory and CPU
// when idle and when busy. (The shell's figures come from shell_probe.)
//
//   perf_probe QUORVIN_BINARY
//
// Every program is started here with a private HOME and stopped by its pid.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "journey/process.hpp"
#include "localclient.hpp"
#include "pulse.hpp"
#include "support/env.hpp"
#include "testsupport/standin.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using parlavox::testing::Standin;
using testsupport::Environment;
using testsupport::monotonic_ms;
using testsupport::Process;

struct Stats {
  std::size_t n = 0;
  double median = 0, p99 = 0, max = 0;
};

Stats stats_of(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.n = v.size();
  s.median = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  s.max = v.back();
  return s;
}

// The report's two parts, printed once everything has run.
std::vector<std::string> latency_lines, resource_lines;

void add_stats(const std::string& label, const Stats& s, int digits = 3) {
  latency_lines.push_back(
      fmt::format("  {:<60} median {:.{}f} ms, p99 {:.{}f} ms, max {:.{}f} ms (n={})", label,
                  s.median, digits, s.p99, digits, s.max, digits, s.n));
}

// A private HOME (and working folder, so no .env of the caller's is read).
struct Home {
  Home() {
    char tmpl[] = "/tmp/parlavox-perf-XXXXXX";
    root = ::mkdtemp(tmpl);
    path = root + "/home";
    fs::create_directories(path);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root, path;
};

// The engine on a free port; nullptr when it did not answer /health within 10 s.
struct Engine {
  Engine(const std::string& bin, Environment env, const std::string& home,
         const std::vector<std::string>& flags)
      : port(testsupport::free_port()),
        process(
            [&] {
              std::vector<std::string> argv{bin, "--port", std::to_string(port)};
              argv.insert(argv.end(), flags.begin(), flags.end());
              return argv;
            }(),
            env.set("HOME", home), home + "/engine.log", home) {
    ready = testsupport::wait_until(
        [&] { return testsupport::request(port, "GET", "/health").status == 200; }, 10s);
  }
  int port;
  Process process;
  bool ready = false;
};

// Context switches of all of a process's threads now alive: each one a thread that went to
// sleep (voluntary) or was put off the processor. A thread that has ended is not counted.
long context_switches(pid_t pid) {
  long total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(dir + "/" + e->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  ::closedir(d);
  return total;
}

// CPU time in seconds of all of a process's threads now alive, from the scheduler's own
// nanosecond count: /proc's utime and stime move in 10 ms ticks, a coarse grain for a process
// that runs about 0.1 s in 20. A thread that has ended is not counted.
double cpu_seconds_exact(pid_t pid) {
  double total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream schedstat(dir + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (schedstat >> ns) total += ns / 1e9;
  }
  ::closedir(d);
  return total;
}

// CPU share, context switches and peak resident size of a process over a stretch of time.
class Usage {
 public:
  explicit Usage(pid_t pid)
      : pid_(pid),
        cpu0_(cpu_seconds_exact(pid)),
        switches0_(context_switches(pid)),
        t0_(monotonic_ms()) {
    sample();
  }
  void sample() { peak_rss_kb_ = std::max(peak_rss_kb_, testsupport::memory_of(pid_).rss_kb); }
  void report(const std::string& label) {
    sample();
    double wall = (monotonic_ms() - t0_) / 1000.0;
    double cpu = cpu_seconds_exact(pid_) - cpu0_;
    auto mem = testsupport::memory_of(pid_);
    resource_lines.push_back(fmt::format(
        "  {:<42} RSS {:6.1f} MB (peak {:6.1f} MB), PSS {:6.1f} MB, CPU {:5.2f} % of one core "
        "over {:.1f} s, {:.0f} context switches/s",
        label, mem.rss_kb / 1024.0, peak_rss_kb_ / 1024.0, mem.pss_kb / 1024.0,
        wall > 0 ? 100.0 * cpu / wall : 0.0, wall,
        wall > 0 ? static_cast<double>(context_switches(pid_) - switches0_) / wall : 0.0));
  }

 private:
  pid_t pid_;
  double cpu0_;
  long switches0_;
  double t0_;
  long peak_rss_kb_ = 0;
};

// A page on /ws: frames with their arrival time.
struct Frame {
  double at_ms;
  std::string type, text;
};

class Page {
 public:
  explicit Page(int port) : fd_(testsupport::ws_connect(port, "/ws", "")) {}
  ~Page() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // Reads frames until `done` holds for the list so far or `timeout` passes; `tick` runs
  // between reads.
  bool read_until(const std::function<bool(const std::vector<Frame>&)>& done,
                  std::chrono::milliseconds timeout, const std::function<void()>& tick = {}) {
    double end = monotonic_ms() + static_cast<double>(timeout.count());
    while (monotonic_ms() < end) {
      if (auto text = testsupport::ws_read_text(fd_, 100ms)) {
        double at = monotonic_ms();
        json::error_code ec;
        auto v = json::parse(*text, ec);
        if (!ec && v.is_object()) {
          const auto& o = v.as_object();
          auto str = [&](const char* k) {
            auto* x = o.if_contains(k);
            return x && x->is_string() ? std::string(x->as_string()) : std::string();
          };
          frames.push_back({at, str("type"), str("text")});
        }
      }
      if (tick) tick();
      if (done(frames)) return true;
    }
    return false;
  }
  std::vector<Frame> frames;

 private:
  int fd_;
};

// Round trips of 64 bytes over a loopback TCP connection with TCP_NODELAY, like the engine's.
void loopback_round_trip() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  ::listen(listener, 1);
  std::thread echo([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[64];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_WAITALL);
      if (n != sizeof buf || ::send(fd, buf, sizeof buf, 0) != n) break;
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[64] = {};
  std::vector<double> rtt;
  for (int i = 0; i < 2200; ++i) {
    double t0 = monotonic_ms();
    if (::send(fd, buf, sizeof buf, 0) != sizeof buf ||
        ::recv(fd, buf, sizeof buf, MSG_WAITALL) != sizeof buf) {
      break;
    }
    if (i >= 200) rtt.push_back(monotonic_ms() - t0);  // after a warm-up
  }
  ::close(fd);
  echo.join();
  ::close(listener);
  add_stats("raw loopback round trip (TCP, 64 bytes, TCP_NODELAY)", stats_of(rtt));
}

std::vector<json::object> chat_requests(const json::object& log) {
  std::vector<json::object> out;
  for (const auto& r : log.at("requests").as_array()) {
    const auto& o = r.as_object();
    if (o.at("target").as_string() == "/v1/chat/completions" && o.contains("sent_ms")) {
      out.push_back(o);
    }
  }
  return out;
}

// The engine in its debug mode asks a sample question every 4 s; each answer comes as 300
// pieces 8 ms apart (2.4 s). Every piece's write at the stand-in is matched with the suggestion
// frame that first carries it at the page.
void relay(const std::string& bin) {
  constexpr int kPieces = 300;
  constexpr int kStreams = 3;
  json::array pieces;
  std::vector<std::size_t> length_after;  // the answer's length after each piece
  std::size_t total = 0;
  for (int i = 0; i < kPieces; ++i) {
    std::string p = "word" + std::to_string(i) + " ";
    total += p.size();
    length_after.push_back(total);
    pieces.push_back(json::string(p));
  }
  json::object entry{{"pieces", pieces}, {"delay_ms", 8}};
  Standin standin(
      parlavox::testing::scripted(json::serialize(json::object{{"chat", json::array{entry}}})));
  Home home;
  Engine engine(bin, Environment(), home.path, {"--debug"});
  Page page(engine.port);
  if (!engine.ready || !page.connected()) {
    latency_lines.push_back("  relay: not measured (the engine did not start)");
    return;
  }
  std::unique_ptr<Usage> busy;
  bool reported = false;
  bool ok = page.read_until(
      [&](const std::vector<Frame>& frames) {
        // Each answer ends with two whole-text frames: its last piece's and the final one.
        auto whole = std::count_if(frames.begin(), frames.end(), [&](const Frame& f) {
          return f.type == "suggestion" && f.text.size() == total;
        });
        return whole >= 2 * kStreams;
      },
      30s,
      [&] {
        // CPU and memory while the first answer streams.
        if (!busy && !chat_requests(standin.log()).empty()) {
          busy = std::make_unique<Usage>(engine.process.pid());
        }
        if (!busy || reported) return;
        busy->sample();
        if (!page.frames.empty() && page.frames.back().text.size() == total) {
          busy->report("busy, streaming an answer (125 pieces/s):");
          reported = true;
        }
      });
  auto requests = chat_requests(standin.log());
  std::vector<double> latency;
  std::vector<std::vector<bool>> seen(requests.size(), std::vector<bool>(kPieces, false));
  for (const auto& f : page.frames) {
    if (f.type != "suggestion") continue;
    std::size_t r = requests.size();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].at("time_ms").to_number<double>() < f.at_ms) r = i;
    }
    auto k = std::find(length_after.begin(), length_after.end(), f.text.size());
    if (r == requests.size() || k == length_after.end()) continue;
    auto piece = static_cast<std::size_t>(k - length_after.begin());
    const auto& sent = requests[r].at("sent_ms").as_array();
    if (seen[r][piece] || piece + 1 >= sent.size()) continue;
    seen[r][piece] = true;
    // The stream's first chunk carries only the role; piece k is chunk k + 1.
    latency.push_back(f.at_ms - sent[piece + 1].to_number<double>());
  }
  add_stats("relay: service chat piece -> suggestion frame at the page", stats_of(latency));
  if (!ok) latency_lines.push_back(fmt::format("  (cut short: {} answers seen)", requests.size()));
}

void idle(const std::string& bin) {
  Home home;
  Environment env;
  env.unset("OPENAI_API_KEY");
  Engine engine(bin, env, home.path, {});
  if (!engine.ready) {
    resource_lines.push_back("  idle: not measured (the engine did not start)");
    return;
  }
  Page page(engine.port);
  testsupport::sleep_ms(500);
  Usage usage(engine.process.pid());
  testsupport::sleep_ms(3000);
  usage.report("idle (no key, one page connected):");
}

// With a key the engine captures the system audio (a private PulseAudio null sink's monitor) and
// streams it to the transcription stand-in. Spoken questions are played into the sink one by
// one; the stand-in, like the service's voice detection, completes each once 600 ms of quiet
// followed it. The span runs from the arrival of the question's last audio chunk with speech at
// the service to the first suggestion frame at the page, less the stand-in's own waits (its
// silence detection, as it happened, and its configured delays, none here).
void question(const std::string& bin) {
  if (auto missing = testsupport::missing_audio_tools(); !missing.empty()) {
    latency_lines.push_back("  question -> suggestion: not measured (missing: " + missing + ")");
    return;
  }
  testsupport::PulseServer pulse;
  if (!pulse.error().empty()) {
    latency_lines.push_back("  question -> suggestion: not measured (" + pulse.error() + ")");
    return;
  }
  const std::vector<std::string> questions = {
      "How would you reverse a linked list?", "What is the time complexity of quicksort?",
      "Tell me about a hard bug you fixed.",  "How do you design a rate limiter?",
      "Why would you pick a hash map here?",
  };
  json::array steps;
  for (const auto& q : questions) {
    steps.push_back(json::object{{"on", "sound"}, {"silence_ms", 600}, {"transcript", q}});
  }
  json::object script{{"realtime", json::array{json::object{{"steps", steps}}}}};
  Standin standin(parlavox::testing::scripted(json::serialize(script)));
  std::string home = quorvin::env::get("HOME");  // the sound server's, for its cookie
  Engine engine(bin, Environment(), home, {});
  Page page(engine.port);
  if (!engine.ready || !page.connected()) {
    latency_lines.push_back("  question -> suggestion: not measured (the engine did not start)");
    return;
  }
  auto audio_bytes = [&] {
    auto log = standin.log();
    const auto& sessions = log.at("sessions").as_array();
    return sessions.empty() ? 0 : sessions[0].as_object().at("audio_bytes").to_number<long>();
  };
  if (!testsupport::wait_until([&] { return audio_bytes() >= 48000; }, 15s)) {
    latency_lines.push_back(
        "  question -> suggestion: not measured (no audio reached the transcription service)");
    return;
  }
  {
    // Long enough for the 10 ms tick of the kernel's CPU accounting to resolve 0.1 %.
    Usage listening(engine.process.pid());
    testsupport::sleep_ms(20000);
    listening.report("busy, listening (audio to the service):");
  }
  std::size_t answered = 0;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    std::string wav = home + "/question.wav";
    pulse.speech(questions[i], wav);
    pulse.play(wav);
    // Its answer has begun: a suggestion frame after its transcript frame.
    page.read_until(
        [&](const std::vector<Frame>& frames) {
          std::size_t begun = 0;
          bool heard = false;
          for (const auto& f : frames) {
            if (f.type == "transcript") heard = true;
            if (f.type == "suggestion" && heard) {
              ++begun;
              heard = false;
            }
          }
          answered = begun;
          return begun > i;
        },
        15s);
    testsupport::sleep_ms(500);
  }
  auto log = standin.log();
  const auto& rec = log.at("sessions").as_array().at(0).as_object();
  double started = rec.at("started_ms").to_number<double>();
  std::vector<double> spans, vad_waits;
  const auto* fired = rec.if_contains("fired");
  for (std::size_t i = 0; fired != nullptr && i < fired->as_array().size(); ++i) {
    const auto& f = fired->as_array()[i].as_object();
    double sound_end = started + f.at("sound_end_ms").to_number<double>();
    double sent = started + f.at("at_ms").to_number<double>();
    bool heard = false;
    for (const auto& fr : page.frames) {
      if (fr.at_ms <= sent) continue;
      heard = heard || fr.type == "transcript";
      if (heard && fr.type == "suggestion") {
        spans.push_back(fr.at_ms - sound_end - (sent - sound_end));
        vad_waits.push_back(sent - sound_end);
        break;
      }
    }
  }
  add_stats("question end (last audio chunk) -> first suggestion frame", stats_of(spans), 1);
  latency_lines.push_back(
      fmt::format("  {:<60} (holds the engine's 600 ms wait for a newer line; less the stand-in's "
                  "silence detection, median {:.0f} ms; {} of {} answered)",
                  "", stats_of(vad_waits).median, answered, questions.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s QUORVIN_BINARY\n", argv[0]);
    return 2;
  }
  std::string bin = argv[1];
  loopback_round_trip();
  relay(bin);
  idle(bin);
  question(bin);
  std::printf("Latency\n");
  for (const auto& l : latency_lines) std::printf("%s\n", l.c_str());
  std::printf("Engine memory and CPU (RSS and PSS from smaps_rollup; CPU = user + system time)\n");
  for (const auto& l : resource_lines) std::printf("%s\n", l.c_str());
  return 0;
}
