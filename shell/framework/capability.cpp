#include "capability.hpp"

#include <algorithm>

namespace fw {

bool command_allowed(const std::vector<Capability>& capabilities, std::string_view label,
                     std::string_view command) {
  return std::any_of(capabilities.begin(), capabilities.end(), [&](const Capability& c) {
    return c.local && std::find(c.windows.begin(), c.windows.end(), label) != c.windows.end() &&
           std::find(c.commands.begin(), c.commands.end(), command) != c.commands.end();
  });
}

}  // namespace fw
