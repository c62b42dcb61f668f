/*
 * Locates the engine's files and carries their settings into the process environment. The per-user
 * paths all come from userDir, so without HOME the log file and the user's .env are skipped. Load
 * the .env files before setupToolsPath if they are to supply BUNDLED_TOOLS_DIR or PATH, as it
 * reads both from the environment.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/env.hpp"
#include "support/log.hpp"

namespace quorvin {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// mkdir -p with `mode` for every folder it creates.
void make_dirs(const std::string& path, mode_t mode) {
  // For "/home/u/.parlavox" this makes "/home", "/home/u", then the whole path; the search starts
  // past the leading slash. Folders that already exist keep their mode.
  for (std::size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

std::optional<std::string> userDir() {
  std::string home = env::get("HOME");
  if (home.empty()) return std::nullopt;
  if (home.back() != '/') home += '/';
  return home + ".parlavox";
}

std::optional<std::string> userEnvFile() {
  auto dir = userDir();
  if (!dir) return std::nullopt;
  return *dir + "/.env";
}

void openLogFile() {
  auto dir = userDir();
  if (!dir) return;
  make_dirs(*dir, 0700);
  int fd = ::open((*dir + "/sidecar.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) log::set_file(fd);
}

std::string findProjectDotEnv() {
  // Both are relative to the working folder, and the parent's file wins.
  for (const char* candidate : {"../.env", ".env"}) {
    if (exists(candidate)) return candidate;
  }
  return "";
}

void loadEnvInOrder() {
  bool user_loaded = false;
  if (auto path = userEnvFile(); path && exists(*path)) {
    // A key in the user's file beats the inherited environment, which in turn beats the project
    // file.
    if (Error err = dotenv::load(*path, dotenv::Mode::kOverride)) {
      log::printf("warning: found .env at {} but could not load it: {}", *path, err);
    } else {
      log::printf(".env loaded from: {}", *path);
      user_loaded = true;
    }
  }
  std::string project = findProjectDotEnv();
  if (!project.empty()) {
    if (Error err = dotenv::load(project, dotenv::Mode::kFillMissing)) {
      log::printf("warning: found .env at {} but could not load it: {}", project, err);
    } else {
      log::printf(".env loaded from: {} (fill missing)", project);
    }
  }
  if (!user_loaded && project.empty()) {
    log::line("warning: no .env file found — relying on system environment variables");
  }
}

void prependPATH(const std::vector<std::string>& folders) {
  std::string path = env::get("PATH");
  // Backwards, because each folder goes in front of the last: {A, B} ends as A:B:PATH.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (!exists(*it)) continue;
    // The added colons make whole entries match, so "/opt/bin2" does not hide "/opt/bin".
    if (((":" + path + ":").find(":" + *it + ":")) != std::string::npos) continue;
    path = *it + ":" + path;
  }
  env::set("PATH", path);
}

void setupToolsPath() {
  std::string bundled = env::get("BUNDLED_TOOLS_DIR");
  if (!bundled.empty() && exists(bundled + "/ffmpeg")) {
    prependPATH({bundled});
    env::set("TESSDATA_PREFIX", bundled);
    log::printf("using bundled tools from: {}", bundled);
    return;
  }
  prependPATH({"/opt/homebrew/bin", "/usr/local/bin"});
}

}  // namespace quorvin
