// What the clients cost on loopback against the stand-in: a whole POST on a new TLS connection,
// the time until the request reaches the service (the part a caller waits before the service can
// start answering), and one WebSocket message written.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "netclient/client.hpp"
#include "testsupport/standin.hpp"

namespace quorvin::net {
namespace {

using parlavox::testing::Standin;

const std::string kBody =
    R"({"model":"text-embedding-3-small","input":"How do you shard a database?"})";

std::vector<Header> headers(const Standin& s) {
  return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + s.api_key()}};
}

void BM_PostRoundTrip(benchmark::State& state) {
  Standin standin;
  for (auto _ : state) {
    auto res = post(Context::background(), "/v1/embeddings", headers(standin), kBody);
    if (!res || res->status != 200) state.SkipWithError("post failed");
  }
}
BENCHMARK(BM_PostRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// From the call to the stand-in's arrival stamp (both on the system's monotonic clock).
void BM_PostUntilArrival(benchmark::State& state) {
  Standin standin;
  for (auto _ : state) {
    standin.reset_log();
    double start =
        std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
    auto res = post(Context::background(), "/v1/embeddings", headers(standin), kBody);
    if (!res) state.SkipWithError("post failed");
    auto log = standin.log();
    double arrived = log["requests"].as_array().at(0).as_object()["time_ms"].to_number<double>();
    state.SetIterationTime((arrived - start) / 1000.0);
  }
}
BENCHMARK(BM_PostUntilArrival)
    ->UseManualTime()
    ->Iterations(200)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

void BM_WebSocketWrite(benchmark::State& state) {
  Standin standin(parlavox::testing::scripted(R"({"realtime":[{"session_events":false}]})"));
  auto ws =
      dial_websocket(Context::background(), "/v1/realtime?model=gpt-realtime",
                     {{"Authorization", "Bearer " + standin.api_key()}}, std::chrono::seconds(45));
  if (!ws) {
    state.SkipWithError("dial failed");
    return;
  }
  // One 20 ms chunk of audio as the realtime client sends it.
  const std::string message =
      R"({"type":"input_audio_buffer.append","audio":")" + std::string(1280, 'A') + "\"}";
  for (auto _ : state) {
    if ((*ws)->write_text(message)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WebSocketWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvin::net

BENCHMARK_MAIN();
