#include "support/dotenv.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "support/env.hpp"

namespace quorvin::dotenv {
namespace {

// Blanks are tab, VT, FF, CR, space, U+0085 and U+00A0 (the last two UTF-8 encoded).
// Returns the byte length of the blank starting at s[i], or 0.
size_t blank_at(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  switch (s[i]) {
    case '\t':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case '\xC2':
      if (i + 1 < s.size() && (s[i + 1] == '\x85' || s[i + 1] == '\xA0')) return 2;
      return 0;
    default:
      return 0;
  }
}

// Byte length of the blank that ends right before s[end], or 0.
size_t blank_before(std::string_view s, size_t end) {
  if (end >= 1 && blank_at(s, end - 1) == 1) return 1;
  if (end >= 2 && blank_at(s, end - 2) == 2) return 2;
  return 0;
}

std::string_view trim_blanks(std::string_view s) {
  while (size_t n = blank_at(s, 0)) s.remove_prefix(n);
  while (size_t n = blank_before(s, s.size())) s.remove_suffix(n);
  return s;
}

struct CodePoint {
  int32_t value;  // -1 for a byte that does not start valid UTF-8
  size_t length;
};

CodePoint decode_utf8(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Letters and digits of any script count, as classified by the C.UTF-8 locale; without that
// locale only ASCII ones do.
bool is_letter_or_digit(int32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return utf8 != locale_t{} && iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// The character quoted or escaped so that an error names it without quoting the file: a
// non-ASCII character is shown as its code point, never as its bytes.
std::string describe_char(std::string_view s, size_t i) {
  const CodePoint c = decode_utf8(s, i);
  if (c.value < 0) return fmt::format("\"\\x{:02x}\"", static_cast<unsigned char>(s[i]));
  switch (c.value) {
    case '\n':
      return "\"\\n\"";
    case '"':
      return "\"\\\"\"";
    case '\\':
      return "\"\\\\\"";
    default:
      break;
  }
  if (c.value >= 0x20 && c.value < 0x7F) return fmt::format("\"{}\"", static_cast<char>(c.value));
  if (c.value < 0x80) return fmt::format("\"\\x{:02x}\"", c.value);
  if (c.value <= 0xFFFF) return fmt::format("\"\\u{:04x}\"", c.value);
  return fmt::format("\"\\U{:08x}\"", c.value);
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the reference "$NAME" or "${NAME}" whose dollar sign is at s[dollar], or 0.
size_t reference_length(std::string_view s, size_t dollar) {
  size_t i = dollar + 1;
  const bool braced = i < s.size() && s[i] == '{';
  if (braced) ++i;
  const size_t name_start = i;
  while (i < s.size() && is_name_char(s[i])) ++i;
  if (i == name_start) return 0;
  if (!braced) return i - dollar;
  if (i < s.size() && s[i] == '}') return i + 1 - dollar;
  return 0;
}

std::string_view reference_name(std::string_view ref) {
  ref.remove_prefix(1);
  if (ref.front() == '{') ref = ref.substr(1, ref.size() - 2);
  return ref;
}

// Inside double quotes: \n and \r become LF and CR; a backslash before any other character but
// "$" is dropped (before "$" it is left for expansion to decide).
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const char next = raw[++i];
    if (next == 'n') {
      out += '\n';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == '$') {
      out += "\\$";
    } else {
      out += next;
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view contents) {
    src_.reserve(contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
      if (contents[i] == '\r' && i + 1 < contents.size() && contents[i + 1] == '\n') continue;
      src_ += contents[i];
    }
  }

  Result<std::vector<Entry>> run() {
    while (next_statement()) {
      auto key = parse_key();
      if (!key) return key.error();
      auto value = parse_value();
      if (!value) return value.error();
      store(std::move(*key), std::move(*value));
    }
    return std::move(entries_);
  }

 private:
  // Skips white space and comments; false at the end of the file.
  bool next_statement() {
    for (;;) {
      while (pos_ < src_.size()) {
        if (src_[pos_] == '\n') {
          ++pos_;
        } else if (size_t n = blank_at(src_, pos_)) {
          pos_ += n;
        } else {
          break;
        }
      }
      if (pos_ == src_.size()) return false;
      if (src_[pos_] != '#') return true;
      pos_ = src_.find('\n', pos_);
      if (pos_ == std::string::npos) pos_ = src_.size();
    }
  }

  Result<std::string> parse_key() {
    constexpr std::string_view kExport = "export";
    if (std::string_view(src_).substr(pos_, kExport.size()) == kExport &&
        blank_at(src_, pos_ + kExport.size()) > 0) {
      pos_ += kExport.size();
      while (size_t n = blank_at(src_, pos_)) pos_ += n;
    }
    const size_t start = pos_;
    while (pos_ < src_.size() && src_[pos_] != '=' && src_[pos_] != ':') {
      if (size_t n = blank_at(src_, pos_)) {
        pos_ += n;
        continue;
      }
      const CodePoint c = decode_utf8(src_, pos_);
      if (c.value == '_' || c.value == '.' || (c.value >= 0 && is_letter_or_digit(c.value))) {
        pos_ += c.length;
        continue;
      }
      return fail(
          fmt::format("unexpected character {} in variable name", describe_char(src_, pos_)));
    }
    if (pos_ == src_.size()) return fail("unexpected end of file in variable name");
    std::string key(trim_blanks(std::string_view(src_).substr(start, pos_ - start)));
    ++pos_;  // the separator
    while (size_t n = blank_at(src_, pos_)) pos_ += n;
    return key;
  }

  Result<std::string> parse_value() {
    if (pos_ < src_.size() && (src_[pos_] == '"' || src_[pos_] == '\'')) {
      const char quote = src_[pos_];
      size_t close = pos_ + 1;
      while (close < src_.size() && (src_[close] != quote || src_[close - 1] == '\\')) ++close;
      if (close == src_.size()) {
        return fail(quote == '"' ? "unterminated double-quoted value"
                                 : "unterminated single-quoted value");
      }
      const std::string_view raw = std::string_view(src_).substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
      if (quote == '\'') return std::string(raw);
      return expand(unescape(raw));
    }
    size_t eol = src_.find_first_of("\n\r", pos_);
    if (eol == std::string::npos) eol = src_.size();
    std::string_view line = std::string_view(src_).substr(pos_, eol - pos_);
    pos_ = eol;
    // The rest of the line is a comment from the last "#" that follows a blank.
    for (size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && blank_before(line, i) > 0) {
        line = line.substr(0, i);
        break;
      }
    }
    return expand(trim_blanks(line));
  }

  // "$NAME" and "${NAME}" take the value this file gave NAME so far; "\$NAME" stands literally.
  std::string expand(std::string_view s) const {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
        if (size_t n = reference_length(s, i + 1)) {
          out += s.substr(i + 1, n);
          i += 1 + n;
          continue;
        }
      } else if (s[i] == '$') {
        if (size_t n = reference_length(s, i)) {
          auto it = index_.find(std::string(reference_name(s.substr(i, n))));
          if (it != index_.end()) out += entries_[it->second].value;
          i += n;
          continue;
        }
      }
      out += s[i++];
    }
    return out;
  }

  void store(std::string key, std::string value) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.push_back({std::move(key), std::move(value)});
    } else {
      entries_[it->second].value = std::move(value);
    }
  }

  // Errors name the line and the problem only: the file's text never appears in them.
  Error fail(std::string_view problem) const {
    size_t line = 1;
    for (size_t i = 0; i < pos_ && i < src_.size(); ++i) line += src_[i] == '\n' ? 1 : 0;
    return Error(fmt::format("line {}: {}", line, problem));
  }

  std::string src_;
  size_t pos_ = 0;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

Result<std::vector<Entry>> parse(std::string_view contents) {
  return Parser(contents).run();
}

Result<std::vector<Entry>> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error(fmt::format("open {}: {}", path, std::generic_category().message(errno)));
  }
  std::string contents;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Error(fmt::format("read {}: {}", path, std::generic_category().message(err)));
    }
    if (n == 0) break;
    contents.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse(contents);
}

Error load(const std::string& path, Mode mode) {
  auto entries = read_file(path);
  if (!entries) return entries.error();
  for (const Entry& e : *entries) {
    if (mode == Mode::kFillMissing && env::lookup(e.key).has_value()) continue;
    env::set(e.key, e.value);  // a key the environment cannot take is skipped
  }
  return {};
}

}  // namespace quorvin::dotenv
