// Compact JSON in a fixed byte form: keys in the order written, no spaces, "<" ">" "&" as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD, float32 in the
// shortest text that reads back to the same float32.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::json {

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& integer(std::int64_t n);
  Writer& number_f32(float f);
  Writer& number_f64(double d);
  Writer& null();
  // A value already encoded as JSON.
  Writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string with the escapes above.
void append_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// The shortest decimal text that reads back to `f` as float32: plain notation, exponent form
// below 1e-6 and from 1e21 ("1e-7", "1.25e+21").
std::string format_float32(float f);
// The same rule for float64.
std::string format_float64(double d);

}  // namespace quorvin::json
