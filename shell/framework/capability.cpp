/*
 * Decides whether an origin or address belongs to the application, and whether a window may call a
 * framework command. The origin and address checks both rest on the list from local_origins.
 */
#include "capability.hpp"

#include <algorithm>

#include "parlavox/app_origin.hpp"

namespace fw {

std::vector<std::string> local_origins(const Context& context) {
  std::vector<std::string> origins{std::string(parlavox::kAppOrigin)};
  if (context.dev_server) origins.push_back(context.dev_url.origin());
  return origins;
}

bool is_local_origin(const Context& context, std::string_view origin) {
  auto origins = local_origins(context);
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

bool is_local_url(const Context& context, std::string_view url) {
  auto parsed = parse_url(url);
  // An address that cannot be parsed counts as foreign.
  return parsed && is_local_origin(context, parsed->origin());
}

bool command_allowed(const std::vector<Capability>& capabilities, std::string_view label,
                     std::string_view command) {
  // One capability must satisfy all three conditions: a label in one and the command in another
  // grant nothing, and an empty list denies everything.
  return std::any_of(capabilities.begin(), capabilities.end(), [&](const Capability& c) {
    return c.local && std::find(c.windows.begin(), c.windows.end(), label) != c.windows.end() &&
           std::find(c.commands.begin(), c.commands.end(), command) != c.commands.end();
  });
}

}  // namespace fw
