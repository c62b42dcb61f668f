#include "process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

namespace fw {
namespace {

std::vector<CommandEvent> drain(CommandReceiver& r) {
  std::vector<CommandEvent> all;
  while (auto e = r.recv()) all.push_back(std::move(*e));
  return all;
}

std::vector<std::string> lines(const std::vector<CommandEvent>& events, CommandEvent::Kind kind) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind == kind) out.push_back(e.bytes);
  }
  return out;
}

TEST(Process, LinesOfBothStreamsThenTheExit) {
  setenv("PARLAVOX_TEST_INHERITED", "kept", 1);
  setenv("PARLAVOX_TEST_REPLACED", "old", 1);
  Command c{"/bin/sh",
            {"-c",
             "echo out1; echo err1 >&2; printf 'a\\r\\n\\nno-newline';"
             "echo $PARLAVOX_TEST_INHERITED $PARLAVOX_TEST_REPLACED $PARLAVOX_TEST_NEW >&2;"
             "exit 3"},
            {}};
  c.set_env("PARLAVOX_TEST_REPLACED", "new").set_env("PARLAVOX_TEST_NEW", "");
  auto s = spawn(c);
  ASSERT_TRUE(s);
  auto events = drain(s->events);
  using K = CommandEvent::Kind;
  EXPECT_EQ(lines(events, K::Stdout), (std::vector<std::string>{"out1", "a\r", "", "no-newline"}));
  EXPECT_EQ(lines(events, K::Stderr), (std::vector<std::string>{"err1", "kept new"}));
  ASSERT_FALSE(events.empty());
  auto term = std::find_if(events.begin(), events.end(),
                           [](const CommandEvent& e) { return e.kind == K::Terminated; });
  ASSERT_NE(term, events.end());
  EXPECT_EQ(term->code, 3);
  EXPECT_FALSE(term->signal);
  EXPECT_TRUE(s->child.kill());  // ended already: nothing to signal
}

TEST(Process, KillEndsTheChildWithSigkill) {
  auto s = spawn(Command{"sleep", {"30"}, {}});
  ASSERT_TRUE(s);
  EXPECT_GT(s->child.pid(), 0);
  ASSERT_TRUE(s->child.kill());
  auto events = drain(s->events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].signal, SIGKILL);
}

TEST(Process, StartErrorsAreTheSystemsText) {
  auto missing = spawn(Command{"/nonexistent/quorvin", {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  auto detached = spawn_detached("no-such-program-on-path", {"x"});
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(), "No such file or directory");
  EXPECT_TRUE(spawn_detached("true", {}));
  EXPECT_TRUE(current_exe());
}

}  // namespace
}  // namespace fw
