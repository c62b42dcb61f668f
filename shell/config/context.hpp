// The application configuration compiled into the shell.
#pragma once

#include "framework/config.hpp"

namespace parlavox {

// The configuration record; every value is a constant of the build. Called once, before the
// application is built.
fw::Context build_context();

}  // namespace parlavox
