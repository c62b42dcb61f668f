// The engine's log: "HH:MM:SS [quorvin] message" on standard error and, once opened, in
// sidecar.log. Stages that print their own lines to standard output use `print_stdout`. Both cut
// what they are given at `kTextBound` bytes: the lines carry the services' text (events,
// transcripts, answers, error bodies), which a service may make as long as it likes.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "support/error.hpp"

template <>
struct fmt::formatter<quorvin::Error> : fmt::formatter<std::string_view> {
  auto format(const quorvin::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

namespace quorvin::log {

// The most of one message that is written: a full answer (1,024 tokens) stays whole.
inline constexpr std::size_t kTextBound = 8192;

// `text` itself when it holds at most `bound` bytes; else its first `bound` bytes (less the end
// of a character cut in two) and " … (N bytes left out)", keeping a final line feed.
std::string bounded(std::string_view text, std::size_t bound = kTextBound);

// Sends every later line to standard error and then to `fd` (owned by the log from now on).
void set_file(int fd);

// Writes one log line; a line feed is added when `message` has none.
void line(std::string_view message);

template <typename... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Writes `text` to standard output as one piece (never to sidecar.log).
void print_stdout(std::string_view text);

}  // namespace quorvin::log
