// The framework's permission check for the commands a page may call.
#pragma once

#include <string_view>
#include <vector>

#include "config.hpp"

namespace fw {

// True when a capability for the window `label` grants the framework command ("group|name").
bool command_allowed(const std::vector<Capability>& capabilities, std::string_view label,
                     std::string_view command);

// Framework commands are named "group|name"; every other name goes to the application's router.
inline bool is_framework_command(std::string_view command) {
  return command.find('|') != std::string_view::npos;
}

}  // namespace fw
