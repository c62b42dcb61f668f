/*
 * Cuts text into word windows, has each turned into a vector, and keeps the results in memory and
 * in one JSON file. `Ingest` chunks and embeds without the lock, then swaps the rows of one source
 * and calls `save` under the write lock. `Search` embeds the query, copies the row pointers under
 * the shared lock and ranks them after releasing it. `load` belongs before the first `Ingest`,
 * because `save` writes only the rows in memory over whatever the file held.
 */
#include "rag/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "rag/internal.hpp"
#include "support/env.hpp"
#include "support/log.hpp"
#include "text/text.hpp"

namespace quorvin::rag {
namespace {

constexpr std::size_t kMaxChunkBytes = 6000;

Error errno_error(const std::string& what) {
  return Error(what + ": " + std::strerror(errno));
}

// Creates `dir` and its missing parents with mode 0700; existing folders stay as they are.
Error make_dirs(const std::string& dir) {
  // Tries each prefix that ends at a slash or at the end: "/home/u/.parlavox" gives /home, /home/u
  // and the whole path. Starting at 1 skips the leading slash.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno_error("mkdir " + part);
  }
  // EEXIST also comes back for a plain file, so the final path is checked to be a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno_error("stat " + dir);
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + dir + ": not a directory");
  return {};
}

// `missing` tells an absent file, which is no error, from an existing empty one; both give an
// empty string.
Result<std::string> read_file(const std::string& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return errno_error("open " + path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close, which could overwrite errno.
      Error err = errno_error("read " + path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Error write_file(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error("open " + path);
  std::size_t off = 0;
  while (off < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `off`.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = errno_error("write " + path);
      ::close(fd);
      return err;
    }
    off += static_cast<std::size_t>(n);
  }
  // Some write errors show only at close; reporting them keeps `save` from renaming a bad file
  // into place.
  if (::close(fd) != 0) return errno_error("close " + path);
  return {};
}

}  // namespace

// `size` must be at least 1, since a step of 0 would never end. With 200 the step is 180, so
// neighbouring windows share up to 20 words: 380 words start windows at 0, 180 and 360.
std::vector<std::string> chunkText(std::string_view text, int size) {
  auto words = text::fields(text);
  auto n = words.size();
  auto window = static_cast<std::size_t>(size);
  // Short text stays as it is, spacing included, and empty text gives one empty chunk; longer text
  // is rejoined with single spaces.
  if (n <= window && text.size() <= kMaxChunkBytes) return {std::string(text)};

  // Byte length of words[start, end) joined by single spaces.
  auto joined_len = [&](std::size_t start, std::size_t end) {
    // The test keeps the unsigned subtraction from wrapping for an empty range.
    std::size_t len = end > start ? end - start - 1 : 0;
    for (std::size_t i = start; i < end; ++i) len += words[i].size();
    return len;
  };
  auto join = [&](std::size_t start, std::size_t end) {
    std::string out;
    out.reserve(joined_len(start, end));
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) out += ' ';
      out += words[i];
    }
    return out;
  };

  std::vector<std::string> chunks;
  auto step = window - window / 10;
  for (std::size_t start = 0; start < n; start += step) {
    auto end = std::min(start + window, n);
    // Words cut off here go to no other window: the next start does not move.
    while (end > start && joined_len(start, end) > kMaxChunkBytes) --end;
    chunks.push_back(join(start, end));
  }
  return chunks;
}

double dot_product(const float* a, const float* b, std::size_t n) {
  // Eight interleaved partial sums keep the adds from waiting on each other (a search ranks
  // thousands of rows); each product of two widened floats is exact in double, so only the
  // order of the rounding adds differs from one running sum.
  constexpr std::size_t kLanes = 8;
  double s[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) s[k] += double(a[i + k]) * double(b[i + k]);
  // The tail goes to the first lane: for n = 11, items 0 to 7 fill the lanes and 8 to 10 are added
  // to s[0].
  for (; i < n; ++i) s[0] += double(a[i]) * double(b[i]);
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

namespace {

// The distance once the three sums are known; the square roots are multiplied, not taken of
// the product.
double distance_from(double dot, double na, double nb) {
  // A zero vector has no direction and would divide by zero. Otherwise {3,4} and {4,3} give a dot
  // of 24 and sums of 25 each, so 1 - 24/(5*5) = 0.04.
  if (na == 0 || nb == 0) return 1;
  return 1 - dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace

double cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
  auto n = std::min(a.size(), b.size());
  return distance_from(dot_product(a.data(), b.data(), n), dot_product(a.data(), a.data(), n),
                       dot_product(b.data(), b.data(), n));
}

Result<std::string> storePath() {
  std::string home = env::get("HOME");
  if (home.empty()) return Error("$HOME is not defined");
  std::string dir = home + "/.parlavox";
  if (Error err = make_dirs(dir)) return err;
  return dir + "/knowledge.json";
}

std::shared_ptr<const Store::Stored> Store::stored(Row row) {
  // Computed before the move below, which empties the vector.
  double norm2 = dot_product(row.Embedding.data(), row.Embedding.data(), row.Embedding.size());
  return std::make_shared<const Stored>(Stored{std::move(row), norm2});
}

Store::Store(std::string path, std::string model, EmbedFn embed)
    : path_(std::move(path)), model_(std::move(model)), embed_(std::move(embed)) {}

Error Store::load() {
  std::vector<std::shared_ptr<const Stored>> rows;
  std::int64_t next = 0;
  bool missing = false;
  auto bytes = read_file(path_, missing);
  Error err = bytes.error();
  if (!err && !missing) {
    auto decoded = decodeRows(*bytes);
    err = decoded.error();
    if (!err) {
      for (auto& r : *decoded) {
        // Keeps the highest id, as rows may come in any order: 4, 9, 7 makes the next new id 10.
        next = std::max(next, r.ID);
        rows.push_back(stored(std::move(r)));
      }
    }
  }
  // Reading and decoding are done by now, so the lock covers just the swap.
  std::unique_lock lock(mu_);
  rows_ = err ? decltype(rows)() : std::move(rows);
  nextID_ = err ? 0 : next;
  return err;
}

Error Store::save() const {
  std::vector<const Row*> rows;
  rows.reserve(rows_.size());
  for (const auto& r : rows_) rows.push_back(&r->row);
  // A reader sees the old file or the new one: the bytes go to a sibling, which one rename
  // puts in place.
  std::string tmp = path_ + ".tmp";
  if (Error err = write_file(tmp, encodeRows(rows))) return err;
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return errno_error("rename " + tmp);
  return {};
}

int Store::ChunkCount(const std::string& source) const {
  std::shared_lock lock(mu_);
  if (source.empty()) return static_cast<int>(rows_.size());
  return static_cast<int>(std::count_if(rows_.begin(), rows_.end(),
                                        [&](const auto& r) { return r->row.Source == source; }));
}

Error Store::Ingest(const Context& ctx, const std::string& text, const std::string& source) {
  auto chunks = chunkText(text, 200);
  auto total = chunks.size();
  // Text and vector stay paired, so a skipped chunk shifts nothing.
  std::vector<std::pair<std::string, std::vector<float>>> pairs;
  // Embedding runs without the lock; an ended context makes every later chunk fail at once.
  for (std::size_t i = 0; i < total; ++i) {
    auto vec = embed_(ctx, chunks[i]);
    if (!vec) {
      log::printf("rag: skipping chunk {}/{} (embed error): {}", i + 1, total, vec.error());
      continue;
    }
    pairs.emplace_back(std::move(chunks[i]), std::move(*vec));
  }
  if (pairs.empty()) return Error(fmt::format("rag: all {} chunk(s) failed to embed", total));

  // Held through `save`, so a search sees the old set or the new one, and two ingests of this
  // store cannot write the same .tmp file at once.
  std::unique_lock lock(mu_);
  std::erase_if(rows_, [&](const auto& r) { return r->row.Source == source; });
  for (auto& [chunk, vec] : pairs) {
    // Ids count on: with the counter at 3, two new chunks get 4 and 5.
    rows_.push_back(stored(Row{++nextID_, std::move(chunk), source, std::move(vec)}));
  }
  return save();
}

Result<std::vector<Document>> Store::Search(const Context& ctx, const std::string& query,
                                            int k) const {
  if (k < 1) k = 3;
  auto q = embed_(ctx, query);
  if (!q) return Error::wrap("rag: embed query: ", q.error());
  std::vector<std::shared_ptr<const Stored>> rows;
  {
    // The copied pointers keep rows alive even if an `Ingest` erases them during the ranking.
    std::shared_lock lock(mu_);
    rows = rows_;
  }
  std::vector<std::pair<double, const Row*>> scored;
  scored.reserve(rows.size());
  const auto& qv = *q;
  double qnorm2 = dot_product(qv.data(), qv.data(), qv.size());
  for (const auto& r : rows) {
    const auto& v = r->row.Embedding;
    // Vectors of the query's length use the norms known already; the sums are the same ones
    // cosineDistance takes.
    double d = v.size() == qv.size()
                   ? distance_from(dot_product(qv.data(), v.data(), v.size()), qnorm2, r->norm2)
                   : cosineDistance(qv, v);
    scored.emplace_back(d, &r->row);
  }
  auto top = std::min(scored.size(), static_cast<std::size_t>(k));
  // Orders just the first `top` entries; rows at equal distance come in no fixed order.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(top), scored.end(),
                    [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<Document> docs;
  docs.reserve(top);
  for (std::size_t i = 0; i < top; ++i) {
    const Row& r = *scored[i].second;
    docs.push_back(Document{r.ID, r.Content, r.Source, scored[i].first});
  }
  return docs;
}

}  // namespace quorvin::rag
