// The shell's process-wide leveled logger: records go to standard error, filtered by target and
// level as the filter text from the environment says.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlavox::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kFilterVariable = "PARLAVOX_LOG";
inline constexpr std::string_view kStyleVariable = "PARLAVOX_LOG_STYLE";

// Directives are "level", "target" (every level) or "target=level", comma-separated, optionally
// followed by "/pattern" that a record's message must contain a match of. A target covers every
// target it is a prefix of; the longest covering target decides.
class Filter {
 public:
  struct Directive {
    std::optional<std::string> target;  // none: every target
    Level level;
  };

  // `warnings` receives a line for each part that could not be read; the rest is used.
  static Filter parse(std::optional<std::string_view> spec, std::vector<std::string>* warnings);

  bool enabled(std::string_view target, Level level) const;
  bool matches(std::string_view message) const;
  // The most verbose level any directive lets through.
  Level max_level() const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
  std::optional<std::string> pattern_;
};

enum class Style { Auto, Always, Never };
Style parse_style(std::optional<std::string_view> text);

// Installs the logger once, before anything logs.
void init(Filter filter, Style style);
// Reads both variables and installs the logger; unreadable directives are reported on stderr.
void init_from_env();

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

// Formats only when the record would be written.
template <typename... Args>
void record(std::string_view target, Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, level)) write(target, level, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(target, Level::Debug, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(target, Level::Info, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(target, Level::Warn, f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(target, Level::Error, f, std::forward<Args>(args)...);
}

}  // namespace parlavox::log
