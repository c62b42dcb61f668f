// Turning one suggestion's snapshot into the system prompt and the user message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rag/store.hpp"

namespace quorvin::context {

// The marks that lead every window entry, one code point each.
inline constexpr std::string_view kInterviewerMark = "\xF0\x9F\x8E\x99";  // U+1F399
inline constexpr std::string_view kUserMark = "\xF0\x9F\x97\xA3";         // U+1F5E3

// The newest interviewer entry of a transcript text, without its mark; empty when none.
std::string lastInterviewerLine(const std::string& transcript);
// False for fewer than three words and for lines that open like a video's narration.
bool looksLikeInterviewContent(const std::string& text);
// The assistant's role, the two languages (empty counts as "Python" / "English") and its rules.
std::string systemPrompt(const std::string& language, const std::string& responseLanguage);
std::string buildUserMessage(const std::string& transcript, const std::string& screen,
                             const std::string& career);
// The numbered passages, cut at 2,000 bytes; empty without passages.
std::string buildCareerContext(const std::vector<rag::Document>& passages);

}  // namespace quorvin::context
