// Outside programs for the shell's commands: either run to their end with their output captured,
// or started and left to run on their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace parlavox {

struct RunOutcome {
  bool started = false;
  std::string start_error;  // the system's text when the program could not be started
  bool succeeded = false;   // ended normally with exit code 0
  std::string out;          // standard output, raw bytes
};

// Starts `program` (searched on PATH when it holds no slash) with no standard input and with its
// standard output and error captured, and waits for it to end. Standard error is thrown away.
RunOutcome run_and_wait(const std::string& program, const std::vector<std::string>& args);

// Starts `program` with the shell's own standard streams and does not wait for it. Answers the
// system's text when it could not be started.
std::optional<std::string> start_program(const std::string& program,
                                         const std::vector<std::string>& args);

}  // namespace parlavox
