// Decoding the embedded page: every request for a page file decodes its brotli stream afresh.
#include <benchmark/benchmark.h>

#include <string>

#include "page_files.hpp"
#include "page_table.hpp"

namespace {

// The main script as the entry names it.
std::string main_script() {
  auto index = parlavox::load_page_file("/index.html").value_or("");
  auto at = index.find("src=\"/assets/");
  if (at == std::string::npos) return "/index.html";
  at += 5;
  return index.substr(at, index.find('"', at) - at);
}

void BM_LoadMainScript(benchmark::State& state) {
  const std::string path = main_script();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = parlavox::load_page_file(path);
    bytes = file ? file->size() : 0;
    benchmark::DoNotOptimize(file);
  }
  state.SetLabel(path);
  state.counters["decoded_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LoadMainScript)->Unit(benchmark::kMillisecond);

// The largest file of the table (a diagram module, fetched when a diagram first needs it).
void BM_LoadLargestFile(benchmark::State& state) {
  std::string_view path;
  std::size_t size = 0;
  for (const auto& e : parlavox::page::page_entries()) {
    if (e.decoded_size > size) {
      size = e.decoded_size;
      path = e.path;
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(parlavox::load_page_file(path));
  state.SetLabel(std::string(path));
  state.counters["decoded_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_LoadLargestFile)->Unit(benchmark::kMillisecond);

void BM_LoadEntry(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parlavox::load_page_file("/index.html"));
}
BENCHMARK(BM_LoadEntry)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
