// The answer of one shell command as the router hands it to the page: success with a JSON value
// (null, or a status word as a JSON string) or failure with an error text.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace parlavox {

class CommandResult {
 public:
  static CommandResult null() { return CommandResult(true, std::nullopt, {}); }
  static CommandResult word(std::string w) { return CommandResult(true, std::move(w), {}); }
  static CommandResult fail(std::string error) {
    return CommandResult(false, std::nullopt, std::move(error));
  }

  bool ok() const { return ok_; }
  // The status word on success; nullopt stands for JSON null.
  const std::optional<std::string>& word() const { return word_; }
  // The error text on failure.
  const std::string& error() const { return error_; }

 private:
  CommandResult(bool ok, std::optional<std::string> word, std::string error)
      : ok_(ok), word_(std::move(word)), error_(std::move(error)) {}
  bool ok_;
  std::optional<std::string> word_;
  std::string error_;
};

}  // namespace parlavox
