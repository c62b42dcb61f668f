/*
 * Writes compact JSON straight into a string. Writer's methods each call before_value first when
 * they start a value or key, and it decides on the comma from a stack with one flag per open
 * container. Strings pass through append_string, which escapes and repairs them byte by byte, and
 * floating-point numbers through format_float. Nesting is left to the caller: a key must be
 * followed by one value, and each end call must match an open begin.
 */
#include "support/json_writer.hpp"

#include <charconv>
#include <cmath>

namespace quorvin::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  // Checks the bound before reading, so a sequence cut off by the end of the text is refused.
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

template <typename F>
std::string format_float(F v) {
  if (!std::isfinite(v)) return "null";  // JSON has no NaN or infinity
  // The shortest digits come from the scientific form; the plain form is laid out from them,
  // because the fixed form of to_chars writes a large float's exact value ("100000002004087734272"
  // for 1e20f) where the shortest digits padded with zeros ("100000000000000000000") are wanted.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same value of type
  // F.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  F a = std::fabs(v);
  // The limits are cast to F so that 1e-6f equals its limit and prints as "0.000001". Zero is kept
  // out and takes the plain path.
  if (a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21))) {
    // "1e-07" -> "1e-7": no leading zero in the exponent.
    std::string s(sci);
    // The bound in the loop keeps the last exponent digit. An exponent such as "+21" has no
    // leading zero and is left as it is.
    auto e = s.find('e');
    while (e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // Splits the text into bare digits and a power of ten: "1.23456e+05" becomes "123456" and 5.
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a "+" is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  // For 0.0123 the digits are "123" and exp is -2, so one zero goes between "0." and the digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  auto int_len = static_cast<std::size_t>(exp) + 1;
  // int_len is the number of digits before the point. 1e20f has the digit "1" and int_len 21, so
  // 20 zeros follow; 12.5f has "125" and int_len 2, giving "12", a point and "5".
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // These three are legal in JSON as they stand; escaping them keeps HTML markup characters
        // out of the output, and readers decode them to the same text.
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8_len(s, i);
    if (n == 0) {
      out += "\\ufffd";  // one replacement per invalid byte
      ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, which older JavaScript
    // treats as line ends inside string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

std::string format_float32(float f) {
  return format_float(f);
}
std::string format_float64(double d) {
  return format_float(d);
}

// Writes the comma that separates this item from the one before. For {"a":1,"b":2} the first key
// clears the container's flag, the value 1 skips the check because it follows a key, and the
// second key finds the flag cleared and adds the comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level no container is open, so no comma is written.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  // Has to come before the push, so that it marks the parent's flag and not the new container's.
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  out_ += '}';
  // Brings the parent's flag back to the top; it was cleared when this container began. The stack
  // must not be empty here.
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += ':';
  // Tells the next before_value that the comma has been dealt with.
  after_key_ = true;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}
Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::integer(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}
Writer& Writer::number_f32(float f) {
  before_value();
  out_ += format_float32(f);
  return *this;
}
Writer& Writer::number_f64(double d) {
  before_value();
  out_ += format_float64(d);
  return *this;
}
Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
Writer& Writer::raw(std::string_view json) {
  before_value();
  // Appended unchecked, so the text must be exactly one complete JSON value.
  out_ += json;
  return *this;
}

}  // namespace quorvin::json
