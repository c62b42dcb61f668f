#include "lib/settings_writer.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace parlavox {
namespace {

constexpr std::string_view kKeyPrefix = "OPENAI_API_KEY=";

std::string sys_error(int err) {
  return std::strerror(err);
}

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::string(found->pw_dir);
  return std::nullopt;
}

// Creates `dir` and every missing folder above it with mode 0700; existing folders stay as they
// are.
std::optional<std::string> make_folders(const std::string& dir) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st;
    // Something other than a folder above the last one shows as the next folder's error.
    if (err == EEXIST &&
        (pos != dir.size() || (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))))
      continue;
    return sys_error(err);
  }
  return std::nullopt;
}

// The file's bytes; a missing file reads as empty. Read as bytes, not text, so that lines which
// are not valid UTF-8 are carried over unchanged rather than lost.
std::optional<std::string> read_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return sys_error(errno);
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return sys_error(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

std::string rewrite(std::string_view old_text, const std::string& key) {
  std::string out;
  auto keep = [&](std::string_view line) {
    if (line.substr(0, kKeyPrefix.size()) == kKeyPrefix) return;
    out.append(line);
    out.push_back('\n');
  };
  while (!old_text.empty()) {
    std::size_t lf = old_text.find('\n');
    if (lf == std::string_view::npos) {
      keep(old_text);  // a last line without a line end
      break;
    }
    std::string_view line = old_text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    keep(line);
    old_text.remove_prefix(lf + 1);
  }
  out.append(kKeyPrefix);
  out.append(key);
  out.push_back('\n');
  return out;
}

std::optional<std::string> write_new_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sys_error(errno);
  // A file left from an earlier run keeps its old mode on truncation; the key is the user's alone.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return sys_error(err);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return sys_error(err);
    }
    done += static_cast<std::size_t>(n);
  }
  int rc = ::fsync(fd);
  int err = errno;
  if (::close(fd) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  if (rc != 0) return sys_error(err);
  return std::nullopt;
}

}  // namespace

PathOrError env_file_path() {
  auto home = home_folder();
  if (!home) return {std::nullopt, "unknown path"};
  std::string dir = *home;
  if (dir.back() != '/') dir.push_back('/');
  return {dir + ".parlavox/.env", {}};
}

CommandResult save_openai_key(const std::string& key) {
  PathOrError env = env_file_path();
  if (!env.path) return CommandResult::fail(env.error);
  const std::string& path = *env.path;
  std::string dir = path.substr(0, path.rfind('/'));

  if (auto err = make_folders(dir)) return CommandResult::fail(*err);
  std::string old_text;
  if (auto err = read_file(path, old_text)) return CommandResult::fail(*err);

  std::string tmp = dir + "/env.tmp";
  if (auto err = write_new_file(tmp, rewrite(old_text, key))) return CommandResult::fail(*err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return CommandResult::fail(sys_error(errno));
  return CommandResult::null();
}

}  // namespace parlavox
