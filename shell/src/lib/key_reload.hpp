// The request that makes the running engine take the OpenAI key from the settings file again.
#pragma once

#include <chrono>

#include "lib/command_result.hpp"

namespace parlavox {

// How long `recheck_sidecar` waits for each of connect, send and receive, so an engine that
// accepts and never answers cannot hold the command.
inline constexpr std::chrono::milliseconds kRecheckTimeLimit{5000};

// Sends the reload request to 127.0.0.1 at SIDECAR_PORT (9999 when unset). Answers null when the
// engine confirmed it.
CommandResult recheck_sidecar(std::chrono::milliseconds time_limit = kRecheckTimeLimit);

}  // namespace parlavox
