// Live streaming figures: the engine's CPU while capture and transcription stream real-time
// audio, and the delay from a chunk leaving ffmpeg to its bytes reaching the service.
//
//   audio_bench                                   # 60 s per run
//   QUORVIN_AUDIO_BENCH_SECONDS=10 audio_bench    # shorter
//
// "ffmpeg" is this program started as a paced PCM source (960 bytes every 20 ms on an absolute
// schedule, so each chunk's leave time is known), or, in the second run, the real ffmpeg reading
// a private PulseAudio server's monitor. The service is the local stand-in, in its own process;
// it stamps each append with its arrival time on the same monotonic clock.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/capture.hpp"
#include "audio/capture_args.hpp"
#include "audio/stream.hpp"
#include "pulse.hpp"
#include "support/env.hpp"
#include "testsupport/standin.hpp"

namespace quorvin::audio {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

double monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The paced source: writes the start time to `start_file`, then chunk k at start + 20 ms * k.
int paced_pcm(const char* start_file) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  start.tv_nsec += 20'000'000;  // the first chunk leaves one period from now
  if (start.tv_nsec >= 1'000'000'000) {
    start.tv_sec += 1;
    start.tv_nsec -= 1'000'000'000;
  }
  {
    std::ofstream f(start_file);
    f.precision(17);
    f << static_cast<double>(start.tv_sec) * 1e3 + static_cast<double>(start.tv_nsec) / 1e6;
  }
  std::uint8_t chunk[kChunkBytes];
  for (std::uint64_t k = 0;; ++k) {
    for (std::size_t i = 0; i < kChunkBytes / 2; ++i) {
      double t = static_cast<double>(k * (kChunkBytes / 2) + i) / 24000.0;
      auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
      chunk[2 * i] = static_cast<std::uint8_t>(s & 0xff);
      chunk[2 * i + 1] = static_cast<std::uint8_t>((s >> 8) & 0xff);
    }
    timespec at = start;
    std::uint64_t ns = static_cast<std::uint64_t>(at.tv_nsec) + k * 20'000'000ull;
    at.tv_sec += static_cast<time_t>(ns / 1'000'000'000ull);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000ull);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    if (::write(1, chunk, sizeof chunk) != static_cast<ssize_t>(sizeof chunk)) return 0;
  }
}

double seconds_per_run() {
  std::string s = env::get("QUORVIN_AUDIO_BENCH_SECONDS");
  return s.empty() ? 60.0 : std::atof(s.c_str());
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::vector<json::object> appends(const json::object& log) {
  std::vector<json::object> out;
  for (const auto& s : log.at("sessions").as_array()) {
    for (const auto& m : s.at("messages").as_array()) {
      if (m.at("type") == "input_audio_buffer.append") out.push_back(m.as_object());
    }
  }
  return out;
}

struct Streamed {
  double cpu_fraction = 0;
  json::object log;
};

// Streams for `seconds` after the first append, measuring this process's CPU meanwhile.
Streamed stream_for(parlavox::testing::Standin& standin, std::int64_t device, double seconds) {
  event::Bus bus;
  Capturer capturer(device);
  auto client = NewRealtimeClient(capturer.Channels(), event::SpeakerInterviewer);
  auto [ctx, cancel] = Context::background().with_cancel();
  std::thread capture([&, ctx = ctx] { capturer.Run(ctx, bus); });
  std::thread stream([&, ctx = ctx] { client->Run(ctx, bus); });
  standin.wait_for_log([](const json::object& log) { return !appends(log).empty(); }, 20s);

  double cpu0 = cpu_seconds();
  double wall0 = monotonic_ms();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Streamed out;
  out.cpu_fraction = (cpu_seconds() - cpu0) / ((monotonic_ms() - wall0) / 1e3);
  cancel();
  capture.join();
  stream.join();
  out.log = standin.log();
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

class FakeFfmpeg {
 public:
  FakeFfmpeg() {
    char tmpl[] = "/tmp/quorvin-audio-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string self = fs::read_symlink("/proc/self/exe");
    std::ofstream(dir_ / "ffmpeg")
        << "#!/bin/sh\nexec '" << self << "' --paced-pcm '" << (dir_ / "start").string() << "'\n";
    fs::permissions(dir_ / "ffmpeg", fs::perms::owner_all);
    old_path_ = env::get("PATH");
    env::set("PATH", dir_.string() + ":" + old_path_);
  }
  ~FakeFfmpeg() {
    env::set("PATH", old_path_);
    fs::remove_all(dir_);
  }
  double start_ms() const {
    double v = 0;
    std::ifstream(dir_ / "start") >> v;
    return v;
  }

 private:
  fs::path dir_;
  std::string old_path_;
};

void BM_LiveStreamPaced(benchmark::State& state) {
  for (auto _ : state) {
    FakeFfmpeg ffmpeg;
    parlavox::testing::Standin standin;
    Streamed s = stream_for(standin, 0, seconds_per_run());

    // Each append carries whole chunks, in order, from the first one on.
    double t0 = ffmpeg.start_ms();
    const auto& session = s.log.at("sessions").as_array().at(0).as_object();
    double started = session.at("started_ms").to_number<double>();
    std::vector<double> delays;
    std::uint64_t offset = 0;
    for (const auto& m : appends(s.log)) {
      double arrived = started + m.at("at_ms").to_number<double>();
      auto bytes = m.at("audio_bytes").to_number<std::uint64_t>();
      for (std::uint64_t k = offset / kChunkBytes; k < (offset + bytes) / kChunkBytes; ++k) {
        delays.push_back(arrived - (t0 + 20.0 * static_cast<double>(k)));
      }
      offset += bytes;
    }
    state.SetIterationTime(seconds_per_run());
    state.counters["cpu_pct_of_one_core"] = 100 * s.cpu_fraction;
    state.counters["chunks"] = static_cast<double>(delays.size());
    // The smallest delay is a chunk that left just before a tick: the path's own cost.
    state.counters["delay_min_ms"] = percentile(delays, 0.0);
    state.counters["delay_p50_ms"] = percentile(delays, 0.50);
    state.counters["delay_p99_ms"] = percentile(delays, 0.99);
    state.counters["delay_max_ms"] = percentile(delays, 1.0);
  }
}
BENCHMARK(BM_LiveStreamPaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_LiveStreamPulseFfmpeg(benchmark::State& state) {
  if (!testsupport::missing_audio_tools().empty()) {
    state.SkipWithError("pulseaudio, espeak-ng or ffmpeg not installed");
    return;
  }
  for (auto _ : state) {
    testsupport::PulseServer pulse;
    if (!pulse.error().empty()) {
      state.SkipWithError(pulse.error().c_str());
      return;
    }
    parlavox::testing::Standin standin;
    Streamed s = stream_for(standin, pulse::kDefaultDevice, seconds_per_run());
    const auto& session = s.log.at("sessions").as_array().at(0).as_object();
    state.SetIterationTime(seconds_per_run());
    state.counters["cpu_pct_of_one_core"] = 100 * s.cpu_fraction;
    state.counters["audio_s"] = session.at("audio_bytes").to_number<double>() / 48000.0;
    state.counters["appends"] = static_cast<double>(appends(s.log).size());
  }
}
BENCHMARK(BM_LiveStreamPulseFfmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvin::audio

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--paced-pcm") == 0) {
    return quorvin::audio::paced_pcm(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
