/*
 * Pins down the exact text that goes to the chat model and the filter that decides whether to ask.
 * The functions under test depend on their arguments alone, so each test is a table of inputs or a
 * few direct calls. Rewording the template or a heading breaks the sizes and strings expected
 * here.
 */
#include "context/prompt.hpp"

#include <gtest/gtest.h>

namespace quorvin::context {
namespace {

const std::string I(kInterviewerMark);
const std::string U(kUserMark);

// Covers repeated pieces, where the newest wins, and a user line after the question, which is
// skipped. In the padded case the last line is empty, so the search moves up one, where the indent
// and a trailing no-break space are trimmed. A mark with no space after it is returned along with
// its text.
TEST(Prompt, LastInterviewerLine) {
  struct Case {
    std::string transcript, want;
  };
  const Case cases[] = {
      {I + " Tell\n" + I + "  me\n" + I + " Tell me about yourself.", "Tell me about yourself."},
      {I + " What is a mutex?\n" + U + " Let me think", "What is a mutex?"},
      {U + " only me\nno mark", ""},
      {"", ""},
      {I + " first\n  " + I + " padded\xc2\xa0\n", "padded"},
      {I + " question\n" + I + " ", I},  // an empty partial piece leaves the mark alone
      {I + "glued", I + "glued"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastInterviewerLine(c.transcript), c.want) << c.transcript;
}

// "Sure, go ahead" passes with exactly three words. Openers match as plain prefixes, so "Hey
// guysss" is caught too. No-break and ideographic spaces separate words like ordinary ones, which
// gives the Kubernetes case its three.
TEST(Prompt, LooksLikeInterviewContent) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"Sure, go ahead", true},
      {"Sure thing", false},
      {"Thanks for watching, see you next time", false},
      {"Hey guys, quick question about caching", false},
      {"HEY EVERYONE welcome to the call", false},
      {"Hey guysss what is a mutex", false},
      {"  \tGood afternoon everyone, let's start", false},
      {"THAN\xe2\x84\xaa you for watching this", false},  // Kelvin sign lower-cases to k
      {"Don't forget to subscribe now", false},
      {"So, thank you for watching", true},  // openers count only at the start
      {"What\xc2\xa0is\xe3\x80\x80Kubernetes", true},
      {I, false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeInterviewContent(c.text), c.want) << c.text;
}

TEST(Prompt, SystemPromptFixedParts) {
  // Placeholders of the same length show the template's own size: 1,738 bytes less the
  // line breaks at its ends.
  EXPECT_EQ(systemPrompt("%s", "%s").size(), 1736u);
  std::string p = systemPrompt("Kotlin", "German");
  EXPECT_TRUE(p.starts_with("You are a real-time interview assistant."));
  EXPECT_NE(
      p.find("\nPreferred programming language: Kotlin\nRespond entirely in: German\n\nRules:\n- "),
      std::string::npos);
  EXPECT_NE(p.find("compact solution in Kotlin."), std::string::npos);
  for (const char* term : {"2-5", "2-4", "under 4 sentences", "under 30 nodes", "STAR", "Mermaid",
                           "flowchart", "LR", "classDiagram", "erDiagram", "sequenceDiagram"}) {
    EXPECT_NE(p.find(term), std::string::npos) << term;
  }
  // The template has 21 line breaks, and trimming takes the first and the last.
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 19);
  EXPECT_FALSE(p.ends_with("\n"));
  EXPECT_EQ(systemPrompt("", ""), systemPrompt("Python", "English"));
}

TEST(Prompt, UserMessageSectionsAndCuts) {
  const std::string task_t =
      "## Task\nDraft the exact words the candidate should say in response to the interviewer's "
      "latest question. Write in first person as the candidate.\n";
  const std::string task_s =
      "## Task\nBased on the screen content above, draft the exact words the candidate should say "
      "or the solution they should walk through. Write in first person as the candidate.\n";
  const std::string closing =
      "If the question is about system design, architecture, or database design, provide complete "
      "guidance including: a verbal walkthrough, an architecture diagram (flowchart LR), a "
      "database schema diagram (classDiagram/erDiagram), and a sequence diagram if applicable.";
  const std::string ell = "\xe2\x80\xa6";
  std::string s600(600, 's'), s601 = s600 + "t";

  struct Case {
    std::string transcript, screen, career, want;
  };
  // A screen text of 600 bytes passes whole; at 601 the final "t" gives way to the ellipsis. With
  // transcript and screen both empty, the screen wording of the task is used.
  const Case cases[] = {
      {"T", "", "", "## Live Transcript (last 20 lines)\nT\n\n" + task_t + closing},
      {"", s600, "C",
       "## Screen Content (OCR)\n" + s600 + "\n\n## Relevant Career History\nC\n\n" + task_s +
           closing},
      {"T", s601, "",
       "## Live Transcript (last 20 lines)\nT\n\n## Screen Content (OCR)\n" + s600 + ell + "\n\n" +
           task_t + closing},
      {"", "", "", task_s + closing},
  };
  for (const auto& c : cases) EXPECT_EQ(buildUserMessage(c.transcript, c.screen, c.career), c.want);

  // The cut counts bytes, even inside a character.
  std::string euros;
  // 201 signs of 3 bytes make 603 bytes, so the cut keeps 600 bytes, or 200 signs. A limit counted
  // in characters would have left the text alone.
  for (int i = 0; i < 201; ++i) euros += "\xe2\x82\xac";
  auto msg = buildUserMessage("", euros, "");
  EXPECT_NE(msg.find(euros.substr(0, 600) + ell + "\n\n"), std::string::npos);
}

TEST(Prompt, CareerContext) {
  EXPECT_EQ(buildCareerContext({}), "");
  // The second passage starts with 7 but is labelled 2, since the label is its position.
  EXPECT_EQ(buildCareerContext({{1, "Led a team", "resume", 0.1}, {7, "Go and C++", "notes", 0.2}}),
            "[1] (source: resume)\nLed a team\n\n[2] (source: notes)\nGo and C++\n\n");
  // "[1] (source: r)\n" is 16 bytes and "\n\n" 2: contents of 1,982 and 1,983 bytes make 2,000
  // and 2,001.
  std::string exact = buildCareerContext({{1, std::string(1982, 'x'), "r", 0}});
  EXPECT_EQ(exact.size(), 2000u);
  // Of the 2,001 bytes the cut drops only the last line break, so a single one stands before the
  // ellipsis.
  std::string over = buildCareerContext({{1, std::string(1983, 'x'), "r", 0}});
  EXPECT_EQ(over, "[1] (source: r)\n" + std::string(1983, 'x') + "\n" + "\xe2\x80\xa6");
}

}  // namespace
}  // namespace quorvin::context
