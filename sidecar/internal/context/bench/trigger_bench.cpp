// From a completed interviewer line on the bus to the chat request being made: the figure is
// the time beyond the 600 ms debounce (manual time per iteration), without a résumé store.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <thread>

#include "context/manager.hpp"

namespace quorvin::context {
namespace {

void BM_LineToRequest(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> called;
  ChatClient chat{[&](const Context&, const std::string&, const std::string&, event::Bus&) {
                    std::lock_guard lock(mu);
                    called = Clock::now();
                    cv.notify_all();
                    return Error();
                  },
                  nullptr};
  auto bus = event::NewBus();
  auto manager = NewManager(nullptr, chat);
  auto [ctx, stop] = Context::background().with_cancel();
  std::thread run([&, ctx = ctx] { manager->Run(ctx, *bus); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      called.reset();
    }
    auto said = Clock::now();
    bus->Publish(
        event::Transcript{event::SpeakerInterviewer, "How do you shard a database?", true});
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return called.has_value(); });
    auto beyond = *called - said - std::chrono::milliseconds(600);
    state.SetIterationTime(std::chrono::duration<double>(beyond).count());
  }
  stop();
  run.join();
}
BENCHMARK(BM_LineToRequest)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvin::context

BENCHMARK_MAIN();
