/*
 * Checks the filter grammar and the style words in this process, and the installed logger in
 * forked children. The filter table runs each spec through Filter::parse and compares the highest
 * level, the number of warnings and a few target and level probes. The logger tests read what a
 * child wrote to its standard error through a pipe and look for pieces of the text.
 */
#include "logging.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace parlavox::log {
namespace {

struct Probe {
  const char* target;
  Level level;
  bool want;
};

// An empty spec optional stands for an unset variable, which is a different case from "". max is
// what max_level must answer, and warnings is a count, so the wording of warnings is not fixed
// here.
struct FilterCase {
  std::optional<const char*> spec;
  std::vector<Probe> probes;
  Level max;
  std::size_t warnings;
};

// In the case with three directives the sort gives the untargeted info, then parlavox_lib, then
// parlavox_lib::window. A window error meets "off" first from the back and is refused, while "fw"
// falls through to info. The highest level is still Debug, as max_level looks at each directive.
TEST(LogFilter, DirectiveGrammarTable) {
  const FilterCase cases[] = {
      // Unset: errors only, of every target.
      {std::nullopt,
       {{"parlavox_lib", Level::Error, true},
        {"parlavox_lib", Level::Debug, false},
        {"fw", Level::Error, true},
        {"fw", Level::Warn, false}},
       Level::Error,
       0},
      // A target alone at debug: records of uncovered targets are dropped, errors included.
      {"parlavox_lib=debug",
       {{"parlavox_lib", Level::Debug, true},
        {"parlavox_lib::window", Level::Debug, true},
        {"parlavox_lib", Level::Trace, false},
        {"fw", Level::Error, false}},
       Level::Debug,
       0},
      {"debug",
       {{"anything", Level::Debug, true}, {"anything", Level::Trace, false}},
       Level::Debug,
       0},
      // A target without a level allows everything of it.
      {"parlavox_lib",
       {{"parlavox_lib", Level::Trace, true}, {"fw", Level::Error, false}},
       Level::Trace,
       0},
      {"parlavox_lib=", {{"parlavox_lib", Level::Trace, true}}, Level::Trace, 0},
      // The longest covering target decides.
      {"info,parlavox_lib::window=off,parlavox_lib=debug",
       {{"parlavox_lib::window", Level::Error, false},
        {"parlavox_lib", Level::Debug, true},
        {"fw", Level::Info, true},
        {"fw", Level::Debug, false}},
       Level::Debug,
       0},
      // A later directive for the same target replaces the earlier one.
      {"parlavox_lib=debug,parlavox_lib=error",
       {{"parlavox_lib", Level::Debug, false}},
       Level::Error,
       0},
      {"  WARN , ,parlavox_lib=DEBUG",
       {{"x", Level::Warn, true}, {"parlavox_lib", Level::Debug, true}},
       Level::Debug,
       0},
      // Unreadable parts are reported and skipped; nothing readable leaves the default.
      {"parlavox_lib=verbose",
       {{"parlavox_lib", Level::Error, true}, {"parlavox_lib", Level::Warn, false}},
       Level::Error,
       1},
      {"a=b=c,debug", {{"a", Level::Debug, true}}, Level::Debug, 1},
      {"debug/x/y", {{"a", Level::Debug, false}, {"a", Level::Error, true}}, Level::Error, 1},
      {"", {{"a", Level::Error, true}, {"a", Level::Warn, false}}, Level::Error, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    auto f =
        Filter::parse(c.spec ? std::optional<std::string_view>(*c.spec) : std::nullopt, &warnings);
    std::string name = c.spec ? *c.spec : "(unset)";
    EXPECT_EQ(f.max_level(), c.max) << name;
    EXPECT_EQ(warnings.size(), c.warnings) << name;
    for (const auto& p : c.probes) {
      EXPECT_EQ(f.enabled(p.target, p.level), p.want)
          << name << " " << p.target << " " << static_cast<int>(p.level);
    }
  }
}

TEST(LogFilter, PatternMustMatchTheMessage) {
  std::vector<std::string> warnings;
  // After C++ unescaping the pattern is ^\[sidecar\] with a space after it, so the tag must open
  // the message.
  auto f = Filter::parse("debug/^\\[sidecar\\] ", &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(f.matches("[sidecar] hello"));
  EXPECT_FALSE(f.matches("Parlavox: re-ordered"));
  // The unclosed group cannot be compiled: one warning, and with no pattern kept each message
  // matches.
  auto bad = Filter::parse("debug/(", &warnings);
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(bad.matches("anything"));
  EXPECT_TRUE(Filter::parse("debug", nullptr).matches("anything"));
}

TEST(LogStyle, Words) {
  EXPECT_EQ(parse_style("always"), Style::Always);
  EXPECT_EQ(parse_style("never"), Style::Never);
  // Style words are compared exactly, unlike level names.
  EXPECT_EQ(parse_style("Always"), Style::Auto);
  EXPECT_EQ(parse_style(std::nullopt), Style::Auto);
}

// The installed logger in a child process, its standard error on a pipe.
std::string child_log(Style style, const char* spec) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // init takes effect once per process and cannot be undone, so each style and filter needs a
  // process of its own.
  pid_t pid = fork();
  if (pid == 0) {
    // Done before init, so that the sink's standard error is already the pipe.
    dup2(fds[1], 2);
    close(fds[0]);
    init(Filter::parse(spec ? std::optional<std::string_view>(spec) : std::nullopt, nullptr),
         style);
    debug("parlavox_lib", "debug {}", 1);
    error("parlavox_lib", "error {}", 2);
    error("other", "error {}", 3);
    // Leaves without running the test program's exit handlers or flushing stdio buffers copied by
    // fork. Nothing is lost, as the logger flushes after each record.
    _exit(0);
  }
  // While the parent holds a write end, read would never report the end of the stream.
  close(fds[1]);
  std::string out;
  char buf[512];
  // Drained before waitpid: a child blocked on a full pipe would otherwise never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(Logger, StyleAndFilterOfTheInstalledLogger) {
  auto coloured = child_log(Style::Always, "parlavox_lib=debug");
  // Always gives colour codes even though a pipe is no terminal.
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  // The colour ends right after the level, so the target and message form one unbroken piece.
  EXPECT_NE(coloured.find("parlavox_lib] debug 1"), std::string::npos);
  EXPECT_NE(coloured.find("parlavox_lib] error 2"), std::string::npos);
  EXPECT_EQ(coloured.find("error 3"), std::string::npos);

  auto plain = child_log(Style::Never, nullptr);
  EXPECT_EQ(plain.find("\x1b["), std::string::npos);
  EXPECT_EQ(plain.find("debug 1"), std::string::npos);
  // Without colour codes the level and target are adjacent and can be searched for together.
  EXPECT_NE(plain.find("ERROR parlavox_lib] error 2"), std::string::npos);
  EXPECT_NE(plain.find("ERROR other] error 3"), std::string::npos);
  // A time stamp, the level, the target and the message.
  EXPECT_EQ(plain.front(), '[');
  EXPECT_NE(plain.find("Z ERROR"), std::string::npos);
}

}  // namespace
}  // namespace parlavox::log
