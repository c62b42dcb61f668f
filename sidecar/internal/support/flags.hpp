// The engine's command line: `port` (text, default "9999") and `debug` (bool), written as the
// shell passes them (--port 9998) or in the single-dash and "=" forms.
#pragma once

#include <string>

#include "support/error.hpp"

namespace quorvin::flags {

struct Flags {
  std::string port = "9999";
  bool debug = false;
  bool help = false;  // -h or --help was given: print usage() and exit 0
};

// An error names the unknown flag or the missing/bad value; print it with usage() and exit 2.
Result<Flags> parse(int argc, const char* const* argv);
std::string usage(const std::string& program);

}  // namespace quorvin::flags
