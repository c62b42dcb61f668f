// The framework's permission checks: which pages are the application's own, and which framework
// commands a window's page may call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace fw {

// The origins of the application's own pages: the application origin, and in a development
// build the development server's as well.
std::vector<std::string> local_origins(const Context& context);
// Exact comparison: "null" (an opaque origin), another port, host or scheme is someone else's.
bool is_local_origin(const Context& context, std::string_view origin);
// True when the address `url` names a page of the application itself. Addresses without an
// origin of their own (about:, data:, blob:, file:) never do.
bool is_local_url(const Context& context, std::string_view url);

// True when a capability for the window `label` grants the framework command ("group|name").
bool command_allowed(const std::vector<Capability>& capabilities, std::string_view label,
                     std::string_view command);

// Framework commands are named "group|name"; every other name goes to the application's router.
inline bool is_framework_command(std::string_view command) {
  return command.find('|') != std::string_view::npos;
}

}  // namespace fw
