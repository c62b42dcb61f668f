// Publish cost on the path of every streamed piece: two subscribers with room, with queues that
// are full (the event is dropped; Publish must still return at once), and with subscribers that
// keep the latest state while behind (the event replaces the queued one).
#include <benchmark/benchmark.h>

#include "event/bus.hpp"

namespace {

using quorvin::event::Bus;
using quorvin::event::Suggestion;

void BM_PublishTwoSubscribers(benchmark::State& state) {
  Bus bus;
  constexpr int kBatch = 4096;
  auto a = bus.Suggestions(kBatch);
  auto b = bus.Suggestions(kBatch);
  const Suggestion s{std::string(200, 'x'), true};
  int n = 0;
  for (auto _ : state) {
    bus.Publish(s);
    if (++n == kBatch) {  // drain outside the timing, rarely enough not to matter
      state.PauseTiming();
      while (a->try_recv()) {
      }
      while (b->try_recv()) {
      }
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_PublishTwoSubscribers)
    ->ComputeStatistics("median",
                        [](const std::vector<double>& v) {
                          std::vector<double> c = v;
                          std::nth_element(c.begin(), c.begin() + c.size() / 2, c.end());
                          return c[c.size() / 2];
                        })
    ->Repetitions(5);

void BM_PublishFullQueues(benchmark::State& state) {
  Bus bus;
  auto a = bus.Suggestions(8);
  auto b = bus.Suggestions(8);
  const Suggestion s{std::string(200, 'x'), true};
  for (int i = 0; i < 8; ++i) bus.Publish(s);
  for (auto _ : state) bus.Publish(s);
}
BENCHMARK(BM_PublishFullQueues)->Repetitions(5);

// The bridge's kind of subscriber, behind on a streamed answer: each partial piece takes the place
// of the one before it in the queue.
void BM_PublishLatestStateBehind(benchmark::State& state) {
  Bus bus;
  auto a = bus.Suggestions(64, quorvin::event::Keep::latest);
  auto b = bus.Suggestions(64, quorvin::event::Keep::latest);
  const Suggestion s{std::string(200, 'x'), true};
  for (auto _ : state) bus.Publish(s);
}
BENCHMARK(BM_PublishLatestStateBehind)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
