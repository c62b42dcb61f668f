// The single handler of the commands the page invokes.
#pragma once

#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace parlavox {

// Answers every call whose name is in the table and returns true; returns false for any other
// name, which the bridge then fails with "Command NAME not found".
bool handle_invoke(fw::Invoke& call);

// The names the router serves.
std::vector<std::string_view> command_names();

}  // namespace parlavox
