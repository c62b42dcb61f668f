#include "netclient/client.hpp"
#include "rag/internal.hpp"
#include "support/env.hpp"
#include "support/log.hpp"

namespace quorvin::rag {

Result<std::vector<float>> embed(const Context& ctx, const std::string& model,
                                 const std::string& text) {
  // Read at every call: /recheck may replace the key while the engine runs.
  std::string key = env::get("OPENAI_API_KEY");
  if (key.empty()) return Error("OPENAI_API_KEY not set");
  auto res = net::post(ctx, "/v1/embeddings",
                       {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}},
                       embedRequestBody(model, text));
  if (!res) return res.error();
  // The status is not looked at: an error answer carries its own message. A body that broke
  // off part-way is decoded from what arrived.
  return decodeEmbedResponse(res->body);
}

Result<std::shared_ptr<Store>> NewStore(const Context&) {
  auto path = storePath();
  if (!path) return Error::wrap("rag: resolve store path: ", path.error());
  std::string model = env::get("OPENAI_EMBEDDING_MODEL");
  if (model.empty()) model = "text-embedding-3-small";
  auto store = std::make_shared<Store>(
      *path, model, [model](const Context& c, const std::string& t) { return embed(c, model, t); });
  if (Error err = store->load()) {
    log::printf("rag: could not load {} (starting fresh): {}", *path, err);
  } else {
    log::printf("rag: loaded {} chunk(s) from {}", store->ChunkCount(""), *path);
  }
  return store;
}

}  // namespace quorvin::rag
