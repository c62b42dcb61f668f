/*
 * Builds the two messages of a chat request from plain strings, and decides whether a heard line
 * deserves one. The functions keep no state and take no locks, so suggestions on different threads
 * can call them at once. `lastInterviewerLine` picks the question and `looksLikeInterviewContent`
 * filters it; the builders then fill the fixed template and assemble the user message, with byte
 * limits on screen text and career passages.
 */
#include "context/prompt.hpp"

#include <fmt/format.h>

#include <array>

#include "text/text.hpp"

namespace quorvin::context {
namespace {

// The answers' role and rules; the three "%s" take the language, the answer language and the
// language again.
constexpr std::string_view kSystemTemplate =
    "\n"
    "You are a real-time interview assistant. Your job is to draft the exact words the candidate "
    "should say out loud in answer to the interviewer's question.\n"
    "Write in the first person as the candidate, who reads your answer directly.\n"
    "Preferred programming language: %s\n"
    "Respond entirely in: %s\n"
    "\n"
    "Rules:\n"
    "- Draft a natural, spoken first-person answer to the interviewer's most recent question, or "
    "to the coding problem on screen.\n"
    "- Be concise: 2-5 sentences for behavioural or introduction questions, or a short spoken "
    "explanation plus a code block for coding problems.\n"
    "- For introduction or background questions, draw on the candidate's career history below, if "
    "any; otherwise give a strong generic software engineer introduction.\n"
    "- For coding problems, briefly state the approach and its complexity, then show a compact "
    "solution in %s.\n"
    "- For behavioural questions, use the STAR method and stay under 4 sentences.\n"
    "- For system design or architecture questions, you MUST give complete guidance with ALL FOUR "
    "of these sections:\n"
    "  1. A spoken walkthrough of 2-4 sentences naming the key components, the data flow and one "
    "trade-off.\n"
    "  2. An architecture diagram as a Mermaid flowchart in LR direction with under 30 nodes.\n"
    "  3. A database schema or table design diagram as a Mermaid classDiagram or erDiagram with "
    "the core entities, their fields and relationships.\n"
    "  4. If the design involves request/response flows, a sequenceDiagram as well.\n"
    "- Whenever the question involves data storage or tables, always include a database diagram.\n"
    "- Keep Mermaid diagrams compact: under 30 nodes each.\n"
    "- Write naturally, with contractions: conversational and easy to say aloud.\n"
    "- Never break character: never say you are an AI, and never mention this assistant.\n";

// Entries must be lower case, as they are compared with lower-cased text. The 13 must match the
// list: with fewer openers the array would pad itself with empty views, and since every text
// starts with an empty view, the filter would reject everything.
constexpr std::array<std::string_view, 13> kNarrationOpeners = {
    "thank you for watching",
    "thanks for watching",
    "don't forget to subscribe",
    "like and subscribe",
    "subscribe to the channel",
    "click the bell",
    "in this video we",
    "today we're going to",
    "welcome back to",
    "hey guys",
    "hey everyone",
    "good morning everyone",
    "good afternoon everyone",
};

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// The first `n` bytes, even when that cuts a character: the JSON writer sends the broken
// sequence as U+FFFD.
std::string cut_bytes(std::string_view s, std::size_t n) {
  // Exactly `n` bytes pass unchanged. A longer text ends up at `n` + 3 bytes, because the ellipsis
  // is added on top of the limit.
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += kEllipsis;
  return out;
}

}  // namespace

// Walks backwards, one line per pass. For an interviewer entry followed by a user entry, the first
// pass looks at the user's line, finds no interviewer mark and drops it with its line break; the
// second returns the question.
std::string lastInterviewerLine(const std::string& transcript) {
  std::string_view rest(transcript);
  for (;;) {
    auto nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    line = text::trim_space(line);
    if (line.starts_with(kInterviewerMark)) {
      // Trimming has removed the space after a bare mark, so an empty piece yields the mark
      // itself. As a single word, that then fails `looksLikeInterviewContent`.
      if (line.size() > kInterviewerMark.size() && line[kInterviewerMark.size()] == ' ')
        return std::string(line.substr(kInterviewerMark.size() + 1));
      return std::string(line);
    }
    if (nl == std::string_view::npos) return "";
    rest = rest.substr(0, nl);
  }
}

bool looksLikeInterviewContent(const std::string& text) {
  // Trimmed first, so that leading blanks do not hide an opener from the prefix test.
  std::string lower = text::to_lower(text::trim_space(text));
  if (text::fields(lower).size() < 3) return false;
  for (auto opener : kNarrationOpeners)
    if (std::string_view(lower).starts_with(opener)) return false;
  return true;
}

std::string systemPrompt(const std::string& language, const std::string& responseLanguage) {
  // Either branch gives a temporary, in the second case a copy of `language`; binding it to the
  // reference keeps it alive until the function returns.
  const std::string& lang = language.empty() ? std::string("Python") : language;
  const std::string& answer = responseLanguage.empty() ? std::string("English") : responseLanguage;
  const std::string* fill[] = {&lang, &answer, &lang};
  std::string out;
  std::string_view rest = kSystemTemplate;
  for (const std::string* value : fill) {
    // Searches only what is left of the template, so a "%s" inside a value is not filled in turn.
    // The template must hold a "%s" for each value in `fill`: on a miss `at` would be npos and the
    // advance below meaningless.
    auto at = rest.find("%s");
    out += rest.substr(0, at);
    out += *value;
    rest.remove_prefix(at + 2);
  }
  out += rest;
  return std::string(text::trim_space(out));
}

// An empty part loses its heading too. The transcript goes in whole, while the screen text is cut
// at 600 bytes; the transcript alone decides which task wording is used.
std::string buildUserMessage(const std::string& transcript, const std::string& screen,
                             const std::string& career) {
  std::string out;
  if (!transcript.empty()) out += "## Live Transcript (last 20 lines)\n" + transcript + "\n\n";
  if (!screen.empty()) out += "## Screen Content (OCR)\n" + cut_bytes(screen, 600) + "\n\n";
  if (!career.empty()) out += "## Relevant Career History\n" + career + "\n\n";
  out += "## Task\n";
  out += transcript.empty()
             ? "Based on the screen content above, draft the exact words the candidate should say "
               "or the solution they should walk through. Write in first person as the candidate."
             : "Draft the exact words the candidate should say in response to the interviewer's "
               "latest question. Write in first person as the candidate.";
  out +=
      "\nIf the question is about system design, architecture, or database design, provide "
      "complete guidance including: a verbal walkthrough, an architecture diagram (flowchart LR), "
      "a database schema diagram (classDiagram/erDiagram), and a sequence diagram if applicable.";
  return out;
}

std::string buildCareerContext(const std::vector<rag::Document>& passages) {
  if (passages.empty()) return "";
  std::string out;
  int n = 0;
  // The label is the position in the list, counted from 1.
  for (const auto& p : passages)
    out += fmt::format("[{}] (source: {})\n{}\n\n", ++n, p.Source, p.Content);
  // The limit covers the labels and blank lines as well, so long early passages can push out later
  // ones.
  return cut_bytes(out, 2000);
}

}  // namespace quorvin::context
