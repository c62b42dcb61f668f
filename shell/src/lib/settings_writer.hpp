// The per-user settings file ~/.parlavox/.env as the shell writes it.
#pragma once

#include <optional>
#include <string>

#include "lib/command_result.hpp"

namespace parlavox {

struct PathOrError {
  std::optional<std::string> path;
  std::string error;  // when there is no path
};

// The settings file's path, or "unknown path" when the home folder is not known.
PathOrError env_file_path();

// Rewrites the settings file with `key` as its OpenAI key, keeping every other line. Answers null.
CommandResult save_openai_key(const std::string& key);

}  // namespace parlavox
