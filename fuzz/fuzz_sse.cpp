// The chat stream reader: any bytes, cut into pieces anywhere, give the same lines as when they
// arrive whole; no line is longer than the limit; a piece never fails to parse by crashing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "context/chat.hpp"

namespace {

struct Lines {
  std::vector<std::string> lines;
  bool too_long = false;
};

Lines read_all(std::string_view data, std::size_t cut) {
  quorvin::context::LineReader r;
  Lines out;
  auto on_line = [&](std::string_view l) {
    if (l.size() >= quorvin::context::LineReader::kMaxLine) std::abort();
    if (l.find('\n') != std::string_view::npos) std::abort();
    out.lines.emplace_back(l);
    std::string content;
    if (l.starts_with("data: ")) quorvin::context::parseStreamPiece(l.substr(6), content);
    return true;
  };
  bool ok = true;
  for (std::size_t at = 0; ok && at < data.size(); at += cut)
    ok = r.feed(data.substr(at, cut), on_line);
  if (ok) r.finish(on_line);
  out.too_long = r.too_long();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so the same stream is read in two ways.
  std::size_t cut = data[0] % 7 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Lines whole = read_all(bytes, bytes.size() + 1);
  Lines pieces = read_all(bytes, cut);
  if (whole.lines != pieces.lines || whole.too_long != pieces.too_long) std::abort();
  return 0;
}
