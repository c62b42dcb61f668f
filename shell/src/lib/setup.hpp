// The setup step: menu, stealth overlay at the right edge, the engine, the shortcuts.
#pragma once

#include "framework/app.hpp"

namespace parlavox {

fw::Result<void> setup_app(fw::App& app);

}  // namespace parlavox
