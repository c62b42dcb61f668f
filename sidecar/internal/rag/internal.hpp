// The store's own building blocks, exposed for its tests, benchmarks and fuzz targets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rag/store.hpp"

namespace quorvin::rag {

// Word windows of `size` words, stepping size - size/10, each at most 6,000 bytes.
std::vector<std::string> chunkText(std::string_view text, int size);

// The sum of a[i] * b[i] for i below n, in double precision.
double dot_product(const float* a, const float* b, std::size_t n);
// 1 - cos(a, b) over the shorter length, in double precision; 1 when either is all zeros.
double cosineDistance(const std::vector<float>& a, const std::vector<float>& b);

// The store file's bytes for `rows`, and the rows of such a file.
std::string encodeRows(const std::vector<const Row*>& rows);
Result<std::vector<Row>> decodeRows(std::string_view json);

// The embeddings request body, and the vector of the service's answer.
std::string embedRequestBody(const std::string& model, const std::string& text);
Result<std::vector<float>> decodeEmbedResponse(std::string_view body);

// One request to the embeddings service with the key of OPENAI_API_KEY.
Result<std::vector<float>> embed(const Context& ctx, const std::string& model,
                                 const std::string& text);

// ~/.parlavox/knowledge.json, creating the folder when missing.
Result<std::string> storePath();

}  // namespace quorvin::rag
