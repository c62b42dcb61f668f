// Where the engine's settings and files live, and how they reach the process environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/dotenv.hpp"

namespace quorvin {

// The per-user folder ~/.parlavox; nullopt when HOME is unset or empty.
std::optional<std::string> userDir();
// ~/.parlavox/.env; nullopt when the home folder is not found.
std::optional<std::string> userEnvFile();

// Creates the per-user folder (0700, parents too), opens sidecar.log there (0600, truncated)
// and sends the log to it as well. Failures leave the log on standard error alone.
void openLogFile();

// The first of "../.env" and ".env" that exists, or "".
std::string findProjectDotEnv();

// The per-user file with override, then the project file filling missing keys.
void loadEnvInOrder();

// Puts the folders that exist and are not yet on PATH in front of it, in the given order.
void prependPATH(const std::vector<std::string>& folders);

// Bundled tools first on PATH (with TESSDATA_PREFIX), else the Homebrew folders.
void setupToolsPath();

}  // namespace quorvin
