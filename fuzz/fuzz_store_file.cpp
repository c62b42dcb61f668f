// The store file reader: any bytes either fail to decode or give rows that the writer turns
// into a file that decodes to the very same rows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rag/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rows = quorvin::rag::decodeRows(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!rows) return 0;
  std::vector<const quorvin::rag::Row*> ptrs;
  for (const auto& r : *rows) ptrs.push_back(&r);
  auto again = quorvin::rag::decodeRows(quorvin::rag::encodeRows(ptrs));
  if (!again || *again != *rows) std::abort();
  return 0;
}
