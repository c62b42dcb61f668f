// The page files compiled into the shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlavox {

// The decoded bytes of the file whose key is exactly `path`, or nothing. Each call decodes the
// stream afresh into a buffer the caller owns.
std::optional<std::string> load_page_file(std::string_view path);

// The hashes of every script, followed by the inline-script hashes of `html_path` (none: the
// entry holds no inline script).
std::vector<std::string_view> script_hashes(std::string_view html_path);

}  // namespace parlavox
