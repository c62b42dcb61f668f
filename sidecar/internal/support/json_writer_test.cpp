/*
 * Compares the writer's output byte for byte: string escapes, number layout, and the placing of
 * commas and colons.
 */
#include "support/json_writer.hpp"

#include <gtest/gtest.h>

namespace quorvin::json {
namespace {

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\x99", "\"caf\xc3\xa9 \xf0\x9f\x8e\x99\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},      // stray byte, cut sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, Float32ShortestForm) {
  struct Case {
    float in;
    const char* out;
  };
  // 123456789.0f is stored as 123456792, and "123456790" is the shortest text that reads back to
  // it. 9.9999994e-7f lies just under the 1e-6 limit and so keeps its exponent, while 1e-6f itself
  // is written out plainly.
  const Case cases[] = {
      {0.0f, "0"},
      {-0.5f, "-0.5"},
      {0.0123f, "0.0123"},
      {1e-7f, "1e-7"},
      {-2.5e-8f, "-2.5e-8"},
      {1.25e21f, "1.25e+21"},
      {1e-6f, "0.000001"},
      {123456.0f, "123456"},
      {0.1f, "0.1"},
      {3.4028235e38f, "3.4028235e+38"},
      // Plain notation pads the shortest digits with zeros, never the float's exact value.
      {1e20f, "100000000000000000000"},
      {123456789.0f, "123456790"},
      {3e10f, "30000000000"},
      {9.9999994e-7f, "9.999999e-7"},
      {-0.0f, "-0"},
      {1.5e-5f, "0.000015"},
      {12.5f, "12.5"},
      {1.4e-45f, "1e-45"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float32(c.in), c.out) << c.out;
  EXPECT_EQ(format_float64(1e20), "100000000000000000000");
  // The sum is not the double nearest to 0.3, so 17 digits are needed to read it back.
  EXPECT_EQ(format_float64(0.1 + 0.2), "0.30000000000000004");
}

TEST(JsonWriter, CompactObjectsInWriteOrder) {
  Writer w;
  // Ends on a key; the array in the next statement is its value, so the pending state must last
  // between calls.
  w.begin_object().key("type").string("ocr").key("n").integer(3).key("v");
  w.begin_array().number_f32(1.5f).number_f32(-2).end_array();
  w.key("ok").boolean(true).key("none").null().key("o").begin_object().end_object();
  w.end_object();
  EXPECT_EQ(w.str(), R"({"type":"ocr","n":3,"v":[1.5,-2],"ok":true,"none":null,"o":{}})");
}

}  // namespace
}  // namespace quorvin::json
