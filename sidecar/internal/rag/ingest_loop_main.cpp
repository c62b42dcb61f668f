// Test program: ingests ever larger texts into the store file given as its argument until it is
// killed; prints "ready" after the first ingest. Vectors are made locally.
#include <cstdio>
#include <string>

#include "rag/store.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto embed = [](const quorvin::Context&,
                  const std::string& text) -> quorvin::Result<std::vector<float>> {
    std::vector<float> v(2048);
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<float>((text.size() * 31 + i) % 97) / 7.0f;
    return v;
  };
  quorvin::rag::Store store(argv[1], "m", embed);
  auto ctx = quorvin::Context::background();
  std::string text;
  for (int round = 0;; ++round) {
    text += "word" + std::to_string(round) + " ";
    if (quorvin::Error err = store.Ingest(ctx, text, "source" + std::to_string(round % 8))) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    if (round == 0) {
      std::puts("ready");
      std::fflush(stdout);
    }
  }
}
