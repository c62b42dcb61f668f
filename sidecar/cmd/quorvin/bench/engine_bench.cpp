// Engine figures: one 4 KB suggestion frame from the bus to 8 connected pages on loopback
// (publish -> last page has the whole frame), and the real program's start (exec -> first
// successful /health) and idle memory.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <thread>

#include "localclient.hpp"
#include "test_engine.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Times one publish until the last of eight pages has read the frame. Wall time is used because
// the bridge works on another thread, whose CPU time would otherwise be missed.
void BM_SuggestionFrameToEightPages(benchmark::State& state) {
  quorvin::testing_support::InProcessEngine e;
  std::thread bridge(
      [&] { quorvin::bridgeBusToHub(e.engine.run_ctx, *e.engine.bus, *e.engine.hub); });
  std::vector<int> pages;
  for (int i = 0; i < 8; ++i) {
    pages.push_back(testsupport::ws_connect(e.port, "/ws", ""));
  }
  // Each page is drained until 200 ms pass with no text, so the first timed read cannot pick up a
  // greeting instead of the frame.
  for (int fd : pages) {
    while (testsupport::ws_read_text(fd, 200ms)) {  // the greetings
    }
  }
  const std::string text(4096, 'x');
  for (auto _ : state) {
    e.engine.bus->Publish(quorvin::event::Suggestion{text, true});
    for (int fd : pages) {
      if (!testsupport::ws_read_text(fd, 5s)) state.SkipWithError("frame lost");
    }
  }
  for (int fd : pages) ::close(fd);
  // The run is stopped before the join, which blocks until the bridge function returns.
  e.stop_run();
  bridge.join();
}
BENCHMARK(BM_SuggestionFrameToEightPages)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Resident memory in kB, or -1 if the process has no readable status or no such line. For "VmRSS:
// 5120 kB", the text after the six-character prefix parses to 5120: stol skips leading blanks and
// stops at the unit.
long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_ExecToFirstHealth(benchmark::State& state) {
  std::string bin = QUORVIN_BIN;
  long rss = 0;
  for (auto _ : state) {
    int port = testsupport::free_port();
    std::string port_text = std::to_string(port);
    std::vector<char*> argv = {bin.data(), const_cast<char*>("--port"), port_text.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Polling every 200 microseconds adds up to about that much, plus one request, to the measured
    // start.
    while (testsupport::request(port, "GET", "/health").status != 200) {
      std::this_thread::sleep_for(200us);
    }
    // The settling time, memory reading and kill stay outside the timing; waitpid reaps the child
    // so that no zombies pile up.
    state.PauseTiming();
    std::this_thread::sleep_for(300ms);  // idle
    rss = rss_kb(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
  // Taken from the last iteration alone: 5120 kB is shown as 5.
  state.counters["idle_rss_MB"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_ExecToFirstHealth)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
