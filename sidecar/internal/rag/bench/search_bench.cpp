// Search over 2,000 rows of 1,536 dimensions; the query's vector is ready at once, so the
// figure is the copy under the lock, the distances and the ranking.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "rag/internal.hpp"
#include "rag/store.hpp"

namespace quorvin::rag {
namespace {

std::vector<float> random_vector(std::mt19937& rng, std::size_t dims) {
  std::normal_distribution<float> d;
  std::vector<float> v(dims);
  for (auto& x : v) x = d(rng);
  return v;
}

void BM_Search(benchmark::State& state) {
  auto rows_n = static_cast<std::size_t>(state.range(0));
  auto dims = static_cast<std::size_t>(state.range(1));
  // The fixed seed gives the same rows and query in every run, so two runs time the same work.
  std::mt19937 rng(7);
  std::vector<Row> rows;
  for (std::size_t i = 0; i < rows_n; ++i)
    rows.push_back(Row{static_cast<std::int64_t>(i + 1), "passage " + std::to_string(i), "resume",
                       random_vector(rng, dims)});
  std::vector<const Row*> ptrs;
  // The pointers are taken only once `rows` is full, because growing the vector moves its elements
  // and would leave earlier pointers dangling.
  for (const auto& r : rows) ptrs.push_back(&r);

  char dir[] = "/tmp/ragbench.XXXXXX";
  std::string path = std::string(mkdtemp(dir)) + "/knowledge.json";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::string bytes = encodeRows(ptrs);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  auto query = random_vector(rng, dims);
  Store store(path, "m", [&](const Context&, const std::string&) -> Result<std::vector<float>> {
    return query;
  });
  // After SkipWithError the timed loop below ends at once, so a store that failed to load yields
  // no figure.
  if (Error err = store.load()) state.SkipWithError(err.message().c_str());
  auto ctx = Context::background();
  for (auto _ : state) {
    auto docs = store.Search(ctx, "q", 3);
    benchmark::DoNotOptimize(docs);
  }
  // rmdir removes only an empty folder, so the file has to go first.
  std::remove(path.c_str());
  ::rmdir(dir);
}
// The two arguments arrive as range(0), the rows, and range(1), the dimensions.
BENCHMARK(BM_Search)->Args({2000, 1536})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvin::rag

BENCHMARK_MAIN();
