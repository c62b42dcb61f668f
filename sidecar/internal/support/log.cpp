#include "support/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace quorvin::log {
namespace {

std::mutex& mu() {
  // Created on first use, so logging also works during static initialisation.
  static std::mutex m;
  return m;
}
int g_file = -1;

void write_all(int fd, std::string_view s) {
  // write may take only part of the text.
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;  // logging never stops the engine
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string bounded(std::string_view text, std::size_t bound) {
  std::string_view body = text;
  const bool line_end = !body.empty() && body.back() == '\n';
  if (line_end) body.remove_suffix(1);
  if (body.size() <= bound) return std::string(text);
  std::size_t keep = bound;
  // Not inside a UTF-8 sequence: back off over continuation bytes to the start of the character.
  while (keep > 0 && (static_cast<unsigned char>(body[keep]) & 0xC0) == 0x80) --keep;
  std::string out(body.substr(0, keep));
  out += fmt::format(" … ({} bytes left out)", body.size() - keep);
  if (line_end) out += '\n';
  return out;
}

void set_file(int fd) {
  std::lock_guard lock(mu());
  // Closed under the lock, so no line is being written to it.
  if (g_file >= 0) ::close(g_file);
  g_file = fd;
}

void line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = stamp;
  out += "[quorvin] ";
  out += bounded(message);
  if (out.back() != '\n') out += '\n';
  std::lock_guard lock(mu());
  write_all(2, out);
  if (g_file >= 0) write_all(g_file, out);
}

void print_stdout(std::string_view text) {
  const std::string out = bounded(text);
  std::lock_guard lock(mu());
  write_all(1, out);
}

}  // namespace quorvin::log
