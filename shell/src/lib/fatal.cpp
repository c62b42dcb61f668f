#include "fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace parlavox {

void fatal(std::string_view message) {
  std::fprintf(stderr, "parlavox: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace parlavox
