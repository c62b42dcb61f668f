// Runs an outside program to its end, with the engine's current environment, a limit given by
// a context, and its output collected in memory.
#pragma once

#include <string>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvin::ocr {

struct Command {
  // argv[0] is looked up on the engine's PATH unless it holds a "/".
  std::vector<std::string> argv;
  // Written to the program's standard input, which is then closed; with no input the program
  // reads /dev/null.
  std::string input;
  // Standard error goes into `out` together with standard output.
  bool merge_stderr = false;
};

struct Outcome {
  // None when the program ran and exited with status 0.
  Error error;
  std::string out;
  std::string err;  // empty with merge_stderr
};

// Runs `cmd` and waits for it. When `ctx` ends first the program is killed (SIGKILL), reaped,
// and the outcome's error wraps the context's error.
Outcome run(const Context& ctx, const Command& cmd);

}  // namespace quorvin::ocr
