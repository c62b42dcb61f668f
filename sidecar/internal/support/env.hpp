// The process environment behind one lock: `/recheck` replaces OPENAI_API_KEY while other
// threads read it, and getenv/setenv are not safe against each other.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvin::env {

// The variable's value; empty when unset.
std::string get(const std::string& name);
// nullopt when unset (an empty value counts as set).
std::optional<std::string> lookup(const std::string& name);
// False when the environment cannot take the pair (an empty key, a key with "=" or NUL).
bool set(const std::string& name, const std::string& value);
// A copy of the whole environment as NAME=VALUE texts, for starting child processes.
std::vector<std::string> snapshot();

}  // namespace quorvin::env
