// Settings files in the common dotenv syntax (comments, "export ", "=" or ":", quotes with
// escapes, inline comments, ${VAR} expansion from the same file). A file parses completely
// or not at all; error texts never show the file's contents, which hold the user's API key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quorvin::dotenv {

struct Entry {
  std::string key;
  std::string value;
};

// Keys in order of first appearance; a key given twice keeps its later value.
Result<std::vector<Entry>> parse(std::string_view contents);
Result<std::vector<Entry>> read_file(const std::string& path);

enum class Mode {
  kOverride,     // every key of the file replaces the environment's value
  kFillMissing,  // only keys the environment lacks are set (an empty value counts as present)
};

// Reads, parses and applies the file; nothing is applied when it fails to parse.
Error load(const std::string& path, Mode mode);

}  // namespace quorvin::dotenv
