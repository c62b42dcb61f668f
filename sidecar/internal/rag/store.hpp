// The résumé store: career text cut into overlapping word windows, each with the vector the
// embeddings service gives it, kept in memory and written whole to ~/.parlavox/knowledge.json
// after every successful ingest. A search ranks every row by cosine distance to the query.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvin::rag {

// One search result, nearest first.
struct Document {
  std::int64_t ID = 0;
  std::string Content;
  std::string Source;
  double Distance = 0;
};

// One stored passage and one record of the store file.
struct Row {
  std::int64_t ID = 0;
  std::string Content;
  std::string Source;
  std::vector<float> Embedding;
  bool operator==(const Row&) const = default;
};

// Turns one text into one vector.
using EmbedFn = std::function<Result<std::vector<float>>(const Context&, const std::string&)>;

class Store {
 public:
  // A store of no rows whose file is `path` and whose vectors come from `embed`. `NewStore` is
  // the engine's way to make one, with the embeddings service of `model`.
  Store(std::string path, std::string model, EmbedFn embed);
  const std::string& model() const { return model_; }

  // Rows whose source equals `source` byte for byte; all rows when `source` is empty.
  int ChunkCount(const std::string& source) const;
  // Stores `text` under `source`, replacing every earlier row of that source.
  Error Ingest(const Context& ctx, const std::string& text, const std::string& source);
  // The `k` rows nearest to `query` (3 when k < 1), nearest first.
  Result<std::vector<Document>> Search(const Context& ctx, const std::string& query, int k) const;

  // Replaces the rows with those of the store file; on failure the store is left empty.
  Error load();
  const std::string& path() const { return path_; }

 private:
  // A row with the sum of the squares of its vector, which every search would otherwise
  // compute again.
  struct Stored {
    Row row;
    double norm2;
  };
  static std::shared_ptr<const Stored> stored(Row row);
  Error save() const;  // under the write lock

  mutable std::shared_mutex mu_;
  // Rows are never changed once stored, so a search copies pointers, not texts and vectors.
  std::vector<std::shared_ptr<const Stored>> rows_;
  std::int64_t nextID_ = 0;
  const std::string path_;
  const std::string model_;
  EmbedFn embed_;
};

// Opens the store in the per-user folder (created 0700 when missing) with the model of
// OPENAI_EMBEDDING_MODEL. Fails only when that path cannot be resolved; a store file that
// cannot be loaded is logged and the store starts empty.
Result<std::shared_ptr<Store>> NewStore(const Context& ctx);

}  // namespace quorvin::rag
