// The engine's log: "HH:MM:SS [quorvin] message" on standard error and, once opened, in
// sidecar.log. Stages that print their own lines to standard output use `print_stdout`.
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
