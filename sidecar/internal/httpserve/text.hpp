// Small text helpers of the HTTP layer, kept free of any networking type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvin::http {

// ASCII case-insensitive equality (header names, tokens).
bool equal_fold(std::string_view a, std::string_view b);
// True when the comma-separated header value holds `token` (any case).
bool has_token(std::string_view header_value, std::string_view token);
// Percent-decoding of a query component ("+" is a space); nullopt for a malformed escape.
std::optional<std::string> query_unescape(std::string_view s);
// The first value of `key` in a raw query; nullopt when absent. Pairs with a malformed key or
// value are skipped.
std::optional<std::string> query_first(std::string_view query, std::string_view key);
// The standard reason phrase of an HTTP status ("Not Found").
const char* status_text(int status);

}  // namespace quorvin::http
