// The shell's start and its run loop.
#pragma once

#include "framework/app.hpp"

namespace parlavox {

// Opens /dev/null on any closed standard descriptor and ignores SIGPIPE, so that a write to a
// closed socket or pipe fails instead of ending the process.
void prepare_process();

[[noreturn]] void run();

void handle_run_event(fw::App& app, const fw::RunEvent& event);

}  // namespace parlavox
