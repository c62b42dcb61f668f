/*
 * Runs the flag parser over tables of accepted and refused command lines and compares the
 * resulting fields or the exact error text. The usage text is checked in full as well.
 */
#include "support/flags.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvin::flags {
namespace {

// Puts a program name in front, because parse skips argv[0]. The vector is taken by value so that
// it can be changed here.
Result<Flags> run(std::vector<const char*> args) {
  args.insert(args.begin(), "quorvin");
  return parse(static_cast<int>(args.size()), args.data());
}

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<const char*> args;
    std::string port;
    bool debug;
    bool help;
  };
  // The rows also fix how flags combine: the last of two ports wins, and "--debug --debug=false"
  // ends as false. With "--debug --help --bogus" the result keeps debug as true and the unknown
  // flag goes unnoticed, because help ends the parsing.
  const Case cases[] = {
      {{}, "9999", false, false},
      {{"--port", "9998"}, "9998", false, false},
      {{"-port", "9998"}, "9998", false, false},
      {{"--port=9998"}, "9998", false, false},
      {{"-port=9998"}, "9998", false, false},
      {{"--port", "not-a-port"}, "not-a-port", false, false},  // the listener judges it
      {{"--port="}, "", false, false},
      {{"--port", "1", "--port", "2"}, "2", false, false},
      {{"--debug"}, "9999", true, false},
      {{"-debug", "--port", "9998"}, "9998", true, false},
      {{"--debug=true"}, "9999", true, false},
      {{"--debug", "--debug=false"}, "9999", false, false},
      {{"-debug=0"}, "9999", false, false},
      {{"--debug", "--"}, "9999", true, false},
      {{"-h"}, "9999", false, true},
      {{"--debug", "--help", "--bogus"}, "9999", true, true},
  };
  for (const Case& c : cases) {
    auto got = run(c.args);
    const std::string args = ::testing::PrintToString(c.args);
    // Fatal, since the lines below read through the result.
    ASSERT_TRUE(got) << args << ": " << got.error().message();
    EXPECT_EQ(got->port, c.port) << args;
    EXPECT_EQ(got->debug, c.debug) << args;
    EXPECT_EQ(got->help, c.help) << args;
  }
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<const char*> args;
    std::string error;
  };
  // In "--debug false" the flag is already complete, so "false" is refused as a stray argument.
  // "---port" still starts with a dash after two are removed, and "-=1" has no name before the
  // "=", so both are syntax errors.
  const Case cases[] = {
      {{"--verbose"}, "flag provided but not defined: -verbose"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"--debug", "-port"}, "flag needs an argument: -port"},
      {{"--debug=yes"}, "invalid boolean value \"yes\" for -debug"},
      {{"--debug", "false"}, "unexpected argument: false"},
      {{"9998"}, "unexpected argument: 9998"},
      {{"--", "x"}, "unexpected argument: x"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const Case& c : cases) {
    auto got = run(c.args);
    ASSERT_FALSE(got) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(Flags, UsageNamesBothFlags) {
  EXPECT_EQ(usage("quorvin"),
            "Usage of quorvin:\n"
            "  -debug\n"
            "    \tRelax origin check and inject fake events for testing\n"
            "  -port string\n"
            "    \tWebSocket listen port (default \"9999\")\n");
}

}  // namespace
}  // namespace quorvin::flags
