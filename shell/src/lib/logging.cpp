/*
 * Reads the filter text into directives, installs one process-wide spdlog logger on standard
 * error, and decides for a record whether it gets out. A record first passes the free function
 * enabled, which tests g_max and then the filter's directives; write then tests the message
 * against the pattern and hands it to a spdlog logger kept per target. All of those loggers share
 * one sink and so one format. Until init has run, g_max is Off and g_logger is null, so records
 * are dropped quietly.
 */
#include "logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

namespace parlavox::log {

namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Only the input is lower-cased, so the names in the table must stay in lower case. The whole word
// has to match: "DEBUG" reads as Debug, "verbose" as nothing.
std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (s.size() == name.size() && std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

// Empty pieces are kept: "a,,b" gives three parts and "" gives one empty part, so the result has
// at least one element. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

// Cuts at '/', then ',', then '='. "info,a=debug/x" becomes Info for every target, Debug for a,
// and the pattern x.
Filter Filter::parse(std::optional<std::string_view> spec, std::vector<std::string>* warnings) {
  auto warn = [&](std::string w) {
    if (warnings) warnings->push_back(std::move(w));
  };
  Filter f;
  // One directive is kept per target, the later one winning. Two absent targets compare equal, so
  // "info,debug" leaves just Debug.
  auto insert = [&](Directive d) {
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& e) { return e.target == d.target; });
    if (same != f.directives_.end()) {
      *same = std::move(d);
    } else {
      f.directives_.push_back(std::move(d));
    }
  };
  if (spec) {
    auto halves = split(*spec, '/');
    if (halves.size() > 2) {
      warn("warning: invalid logging spec '" + std::string(*spec) +
           "', ignoring it (too many '/'s)");
      // With no halves left nothing below is read, and the Error default applies.
      halves.clear();
    }
    if (!halves.empty()) {
      for (auto part : split(halves[0], ',')) {
        part = trim(part);
        if (part.empty()) continue;
        auto kv = split(part, '=');
        // A lone word is tried as a level first, so a target named "info" has to be written with a
        // level, as in "info=trace".
        if (kv.size() == 1) {
          if (auto level = parse_level(kv[0])) {
            insert({std::nullopt, *level});
          } else {
            insert({std::string(kv[0]), Level::Trace});
          }
        } else if (kv.size() == 2) {
          auto value = trim(kv[1]);
          if (value.empty()) {
            insert({std::string(kv[0]), Level::Trace});
          } else if (auto level = parse_level(value)) {
            insert({std::string(kv[0]), *level});
          } else {
            warn("warning: invalid logging spec '" + std::string(value) + "', ignoring it");
          }
        } else {
          warn("warning: invalid logging spec '" + std::string(part) + "', ignoring it");
        }
      }
      if (halves.size() == 2) {
        try {
          // Compiled here just to test the syntax. A bad pattern throws before pattern_ is set, so
          // the directives stay in force without a pattern.
          std::regex check{std::string(halves[1])};
          f.pattern_ = std::string(halves[1]);
        } catch (const std::regex_error& e) {
          warn(std::string("warning: invalid regex filter - ") + e.what());
        }
      }
    }
  }
  // Also reached by a spec with a pattern alone, such as "/x": errors that match x.
  if (f.directives_.empty()) f.directives_.push_back({std::nullopt, Level::Error});
  // Longest target last, so the most specific directive is found first from the back.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return (a.target ? a.target->size() : 0) < (b.target ? b.target->size() : 0);
                   });
  return f;
}

// The first covering directive from the back settles it, even by refusing: with "info,a=off" an
// error of "a" is dropped. Covering is a plain text prefix, so "ab" covers "abc". The level
// comparison relies on Level running from Off up to Trace.
bool Filter::enabled(std::string_view target, Level level) const {
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (!it->target || target.substr(0, it->target->size()) == *it->target) {
      return level != Level::Off && level <= it->level;
    }
  }
  return false;
}

bool Filter::matches(std::string_view message) const {
  if (!pattern_) return true;
  // A match anywhere in the message is enough. parse has already compiled this text once, so its
  // syntax is known to be valid.
  return std::regex_search(message.begin(), message.end(), std::regex(*pattern_));
}

Level Filter::max_level() const {
  Level max = Level::Off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

Style parse_style(std::optional<std::string_view> text) {
  if (text == "always") return Style::Always;
  if (text == "never") return Style::Never;
  return Style::Auto;
}

namespace {

// Writes level names in upper case, padded to five characters so that the targets line up.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = "TRACE";
    switch (msg.level) {
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::warn:
        name = "WARN ";
        break;
      case spdlog::level::info:
        name = "INFO ";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      default:
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// A cast would not do: spdlog numbers its levels the other way round, with trace lowest.
spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Off:
      break;
  }
  return spdlog::level::off;
}

// The mutex guards by_target alone; filter and sink are not reassigned after init.
struct Logger {
  Filter filter;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::mutex m;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> by_target;
};

std::atomic<Level> g_max{Level::Off};
Logger* g_logger = nullptr;  // set once by init, alive for the whole process

}  // namespace

void init(Filter filter, Style style) {
  if (g_logger) return;
  auto mode = style == Style::Always  ? spdlog::color_mode::always
              : style == Style::Never ? spdlog::color_mode::never
                                      : spdlog::color_mode::automatic;
  // The locking (_mt) sink is needed because write logs after releasing its own mutex.
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag must be registered before set_pattern, which compiles the pattern. %^ and %$ colour
  // the level alone, and the literal Z is true because the formatter uses UTC.
  formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v");
  sink->set_formatter(std::move(formatter));
  // Sink and loggers let everything through, leaving the decision to Filter.
  sink->set_level(spdlog::level::trace);
  // Must be read before the filter is moved from in the next statement.
  g_max = filter.max_level();
  g_logger = new Logger{std::move(filter), std::move(sink), {}, {}};
}

void init_from_env() {
  const char* spec = std::getenv(std::string(kFilterVariable).c_str());
  const char* style = std::getenv(std::string(kStyleVariable).c_str());
  std::vector<std::string> warnings;
  auto filter =
      Filter::parse(spec ? std::optional<std::string_view>(spec) : std::nullopt, &warnings);
  // Printed directly, since the logger is not installed yet.
  for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
  init(std::move(filter),
       parse_style(style ? std::optional<std::string_view>(style) : std::nullopt));
}

bool enabled(std::string_view target, Level level) {
  // g_max is the most verbose level of any directive, so a record above it is refused without
  // walking the directives.
  if (level == Level::Off || level > g_max.load(std::memory_order_relaxed) || !g_logger) {
    return false;
  }
  return g_logger->filter.enabled(target, level);
}

// Does not test the level: record asks enabled first, and a direct caller has to do the same.
void write(std::string_view target, Level level, std::string_view message) {
  if (!g_logger || !g_logger->filter.matches(message)) return;
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(g_logger->m);
    auto it = g_logger->by_target.find(target);
    if (it == g_logger->by_target.end()) {
      auto l = std::make_shared<spdlog::logger>(std::string(target), g_logger->sink);
      l->set_level(spdlog::level::trace);
      l->flush_on(spdlog::level::trace);
      // Logging never ends the program: a failing sink is reported and dropped.
      l->set_error_handler(
          [](const std::string& e) { std::fprintf(stderr, "log: %s\n", e.c_str()); });
      it = g_logger->by_target.emplace(std::string(target), std::move(l)).first;
    }
    // The copied pointer allows logging outside the lock, so a slow write does not hold up lookups
    // by other threads.
    logger = it->second;
  }
  // Passed as an argument, so braces inside the message are printed as they stand.
  logger->log(to_spdlog(level), "{}", message);
}

}  // namespace parlavox::log
