// From one chat stream piece reaching the engine to the suggestion frame at a page on /ws:
// the piece's bytes go through the stream reader that the chat client uses, onto the engine's
// bus, through the bus bridge and the hub to a WebSocket client on loopback. 1,000 pieces, the
// whole text so far in every frame; figures are the median and the 99th percentile.
// (TLS decryption of the piece is outside the measured span.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "context/chat.hpp"
#include "localclient.hpp"
#include "test_engine.hpp"

namespace {

using namespace std::chrono_literals;

void BM_StreamPieceToPageFrame(benchmark::State& state) {
  quorvin::testing_support::InProcessEngine e;
  std::thread bridge(
      [&] { quorvin::bridgeBusToHub(e.engine.run_ctx, *e.engine.bus, *e.engine.hub); });
  int page = testsupport::ws_connect(e.port, "/ws", "");
  while (testsupport::ws_read_text(page, 200ms)) {  // the greetings
  }
  std::vector<double> micros;
  for (auto _ : state) {
    quorvin::context::ChatStream stream(quorvin::Context::background(), *e.engine.bus);
    micros.clear();
    for (int i = 0; i < 1000; ++i) {
      std::string chunk =
          "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{"
          "\"index\":0,\"delta\":{\"content\":\"word" +
          std::to_string(i) + " \"},\"finish_reason\":null}]}\n\n";
      auto t0 = quorvin::Clock::now();
      stream.feed(chunk);
      if (!testsupport::ws_read_text(page, 5s)) state.SkipWithError("frame lost");
      micros.push_back(
          std::chrono::duration<double, std::micro>(quorvin::Clock::now() - t0).count());
    }
    stream.finish({});
    testsupport::ws_read_text(page, 5s);  // the final frame
    std::sort(micros.begin(), micros.end());
    state.SetIterationTime(micros[micros.size() / 2] / 1e6);
  }
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
  ::close(page);
  e.stop_run();
  bridge.join();
}
BENCHMARK(BM_StreamPieceToPageFrame)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
