/*
 * Serialises reads, writes and copies of the process environment through one mutex, handing out
 * owned strings only.
 */
#include "support/env.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace quorvin::env {
namespace {
std::mutex g_mu;
}

std::optional<std::string> lookup(const std::string& name) {
  std::lock_guard lock(g_mu);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied before the lock is released, since a later setenv may invalidate the pointer.
  return std::string(v);
}

std::string get(const std::string& name) {
  return lookup(name).value_or("");
}

bool set(const std::string& name, const std::string& value) {
  // A NUL would silently cut the text at c_str().
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return false;
  }
  std::lock_guard lock(g_mu);
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::vector<std::string> snapshot() {
  std::lock_guard lock(g_mu);
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace quorvin::env
