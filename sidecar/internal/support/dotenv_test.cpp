/*
 * Checks the dotenv parser and loader from two sides. Table-driven cases feed text to parse and
 * compare the whole ordered entry list, or the exact error text. The DotenvLoad fixture writes
 * real files and watches what load does to the process environment. Those tests share that
 * environment, so SetUp clears the PVX_ names before each one and TearDown removes the temporary
 * directory.
 */
#include "support/dotenv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/env.hpp"

namespace quorvin::dotenv {

// Lets EXPECT_EQ compare vectors of entries. It stands outside the unnamed namespace because
// argument-dependent lookup from the test library's templates would not find it in there.
bool operator==(const Entry& a, const Entry& b) {
  return a.key == b.key && a.value == b.value;
}
// The test library calls this by name when a comparison fails. PrintToString quotes and escapes
// the value, so a stray "\r" or trailing blank shows up in the failure text.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.key << "=" << ::testing::PrintToString(e.value);
}

namespace {

using Entries = std::vector<Entry>;

struct Case {
  // Becomes the last part of the test's name through the lambda below, so it must be unique in the
  // list and hold only letters, digits and underscores.
  const char* name;
  std::string input;
  Entries want;
};

class ParseOk : public ::testing::TestWithParam<Case> {};

TEST_P(ParseOk, Entries) {
  const Case& c = GetParam();
  auto got = parse(c.input);
  // The fatal form ends the test here on a parse error, because the next line dereferences the
  // result.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

// Worked readings of the less obvious rows: in "C=$A.$A" the dot ends the name, giving "1.1". In
// "B=${A}|$A" A is not yet defined, so both references vanish and "|" remains, while the later
// "A=${A}2" sees 1 and gives "12" in A's first place. "V=a #b #c" is cut at the last "#" that
// follows a blank, leaving "a #b", but "W=a#b" has no such blank and stays whole. In DollarEscapes
// "\\$A" first shrinks to "\$A", which then stands for a literal "$A".
INSTANTIATE_TEST_SUITE_P(
    Dotenv, ParseOk,
    ::testing::Values(
        Case{"ExportAndInlineComment",
             "export OPENAI_CHAT_MODEL=gpt-4o # note",
             {{"OPENAI_CHAT_MODEL", "gpt-4o"}}},
        Case{"ColonSeparator", "KEY: value", {{"KEY", "value"}}},
        Case{"ExpandsEarlierStatement",
             "A=1\nB=${A}2\nC=$A.$A",
             {{"A", "1"}, {"B", "12"}, {"C", "1.1"}}},
        Case{"SingleQuotesLiteral",
             "A=1\nC='$A'\nD='a\\n\\'b ${A}'",
             {{"A", "1"}, {"C", "$A"}, {"D", "a\\n\\'b ${A}"}}},
        Case{"DoubleQuotesAcrossLines",
             "M=\"one\r\ntwo\n  three\"\nN=1",
             {{"M", "one\ntwo\n  three"}, {"N", "1"}}},
        Case{"DoubleQuoteEscapes", R"(E="a\nb\rc\"d\\e\qf")", {{"E", "a\nb\rc\"d\\eqf"}}},
        // Escapes are resolved before expansion, and "\$NAME" stands literally.
        Case{"DollarEscapes",
             "A=1\n"
             R"(D="\$A ${A} $A \\$A $a $ \$")",
             {{"A", "1"}, {"D", "$A 1 1 $A $a $ \\$"}}},
        Case{"UnquotedExpansion",
             "A_B=x\nA=1\nU=\\$A $A_B ${A ${a} \\n $",
             {{"A_B", "x"}, {"A", "1"}, {"U", "$A x ${A ${a} \\n $"}}},
        Case{"OnlyEarlierStatementsExpand", "B=${A}|$A\nA=1\nA=${A}2", {{"B", "|"}, {"A", "12"}}},
        Case{"CrLfLines", "A=1\r\nB = \"2\"\r\n\r\n", {{"A", "1"}, {"B", "2"}}},
        Case{"LoneCrEndsUnquotedValue", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
        Case{"ExportBlanks", "export\xC2\xA0K=v\nexport\t \xC2\x85L=w", {{"K", "v"}, {"L", "w"}}},
        Case{"ExportWithoutBlankIsKey", "exportK=v\nexport=1", {{"exportK", "v"}, {"export", "1"}}},
        Case{"LastHashAfterBlank",
             "V=a #b #c\nW=a#b\nX=#x\nY=x\xC2\xA0# c\nZ=p\t#q#r",
             {{"V", "a #b"}, {"W", "a#b"}, {"X", "#x"}, {"Y", "x"}, {"Z", "p"}}},
        Case{"CommentsAndWhiteSpace", "# c = 1\n\n  # indented\n\t A=1 \n#end", {{"A", "1"}}},
        Case{"AfterClosingQuote",
             "A=\"x\"#c\nB='y' # c\nC=\"z\"D=2",
             {{"A", "x"}, {"B", "y"}, {"C", "z"}, {"D", "2"}}},
        Case{"KeyCharacters",
             "A B \t= v \n a.b_9=1\n\xC3\x89T\xC3\x89=2\n=3",
             {{"A B", "v"}, {"a.b_9", "1"}, {"\xC3\x89T\xC3\x89", "2"}, {"", "3"}}},
        Case{"EmptyValues", "A=\nB=   \nC=\"\"\nD=", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
        Case{"LaterDuplicateWinsInFirstPlace", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
        Case{"Empty", "", {}}),
    [](const auto& info) { return info.param.name; });

// An input that must be refused, with the complete message expected for it.
struct BadCase {
  std::string input;
  std::string error;
};

TEST(Dotenv, ErrorsNameTheProblemNotTheContents) {
  const BadCase cases[] = {
      {"BAD-KEY=1", R"(line 1: unexpected character "-" in variable name)"},
      {"OPENAI_API_KEY=sk-secret\nBAD KEY-sk=1",
       R"(line 2: unexpected character "-" in variable name)"},
      {"A\n=1", R"(line 1: unexpected character "\n" in variable name)"},
      {"\"A\"=1", R"(line 1: unexpected character "\"" in variable name)"},
      {"A\xE2\x82\xAC=1", R"(line 1: unexpected character "\u20ac" in variable name)"},
      {"A\xF0\x9F\x94\x91=1", R"(line 1: unexpected character "\U0001f511" in variable name)"},
      {"A\xFF=1", R"(line 1: unexpected character "\xff" in variable name)"},
      {"A\x01=1", R"(line 1: unexpected character "\x01" in variable name)"},
      {"A=1\nsecret", "line 2: unexpected end of file in variable name"},
      {"K=\"sk-secret\nmore", "line 1: unterminated double-quoted value"},
      {"A=1\nK='sk-secret", "line 2: unterminated single-quoted value"},
      {"K=\"sk-secret\\\"", "line 1: unterminated double-quoted value"},
  };
  for (const BadCase& c : cases) {
    auto got = parse(c.input);
    // Inputs are printed in escaped form because several hold control bytes or invalid UTF-8.
    ASSERT_FALSE(got) << ::testing::PrintToString(c.input);
    EXPECT_EQ(got.error().message(), c.error) << ::testing::PrintToString(c.input);
  }
}

// Gives each test its own directory and a known environment.
class DotenvLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dotenv_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Variables set by one test outlive it in the same process, and a leftover PVX_NEW would spoil
    // the checks for an unset variable.
    for (const char* k : {"PVX_SET", "PVX_EMPTY", "PVX_NEW", "PVX_ENV", "PVX_X"}) ::unsetenv(k);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& contents) {
    const std::string path = dir_ + "/.env";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller loads it.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::string dir_;
};

TEST_F(DotenvLoad, OverrideReplacesFillMissingKeepsPresentEvenEmpty) {
  const std::string path = write("PVX_SET=file\nPVX_EMPTY=file\nPVX_NEW=file\n");
  // Each pass sets up all three variables again, since the load in the pass before has changed
  // them.
  for (Mode mode : {Mode::kFillMissing, Mode::kOverride}) {
    ASSERT_TRUE(env::set("PVX_SET", "old"));
    // An empty value is still a present one, so kFillMissing must leave it alone.
    ASSERT_TRUE(env::set("PVX_EMPTY", ""));
    ::unsetenv("PVX_NEW");
    // load returns an Error, so false means success. The second load runs only when the assertion
    // fails, to fetch the text.
    ASSERT_FALSE(load(path, mode)) << load(path, mode).message();
    const bool fill = mode == Mode::kFillMissing;
    EXPECT_EQ(env::lookup("PVX_SET"), fill ? "old" : "file");
    EXPECT_EQ(env::lookup("PVX_EMPTY"), fill ? "" : "file");
    EXPECT_EQ(env::lookup("PVX_NEW"), "file");
  }
}

TEST_F(DotenvLoad, BadFileAppliesNothing) {
  const std::string path = write("PVX_NEW=1\nBAD-KEY=1\n");
  Error err = load(path, Mode::kOverride);
  EXPECT_EQ(err.message(), R"(line 2: unexpected character "-" in variable name)");
  EXPECT_EQ(env::lookup("PVX_NEW"), std::nullopt);
}

TEST_F(DotenvLoad, SkipsKeysTheEnvironmentCannotTakeAndIgnoresItForExpansion) {
  // With this set, an expansion that consulted the environment would give "from-env|" instead of
  // "|".
  ASSERT_TRUE(env::set("PVX_ENV", "from-env"));
  const std::string path =
      write("=skipped\nPVX_X=${PVX_ENV}|\nPVX_NEW=a" + std::string(1, '\0') + "b\n");
  // The empty key and the value holding a NUL are passed over without failing the load.
  ASSERT_FALSE(load(path, Mode::kOverride));
  EXPECT_EQ(env::lookup("PVX_X"), "|");
  EXPECT_EQ(env::lookup("PVX_NEW"), std::nullopt);
}

TEST_F(DotenvLoad, UnreadableFiles) {
  // A missing file fails at the open step, while a directory can be opened and fails only at the
  // read, hence the different prefixes.
  EXPECT_EQ(load(dir_ + "/missing", Mode::kOverride).message(),
            "open " + dir_ + "/missing: No such file or directory");
  EXPECT_EQ(load(dir_, Mode::kOverride).message(), "read " + dir_ + ": Is a directory");
  auto entries = read_file(write("A=1\n"));
  ASSERT_TRUE(entries);
  // The outer parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(*entries, (Entries{{"A", "1"}}));
}

}  // namespace
}  // namespace quorvin::dotenv
