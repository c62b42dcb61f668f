// The byte forms the store reads and writes: knowledge.json and the embeddings exchange.
#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cfloat>
#include <cmath>
#include <optional>

#include "rag/internal.hpp"
#include "support/json_writer.hpp"

namespace quorvin::rag {
namespace {

namespace bj = boost::json;

// The JSON parser splits numbers into three kinds by their form, but an error message names them
// all "a number".
const char* kind_name(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "a boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "a number";
    case bj::kind::string:
      return "a string";
    case bj::kind::array:
      return "an array";
    case bj::kind::object:
      return "an object";
  }
  return "a value";
}

Error type_error(std::string_view what, const char* want, const bj::value& got) {
  return Error(fmt::format("{}: want {}, got {}", what, want, kind_name(got)));
}

// Only A to Z are folded, byte by byte: "ID" equals "id", while the bytes of a multi-byte
// character must match exactly.
bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The text must be one whole JSON value: a value that breaks off or is followed by more than white
// space is returned as an error, not thrown.
Result<bj::value> parse(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return Error("invalid JSON: " + ec.message());
  return v;
}

// Null leaves the field as it is; a string replaces it; anything else is a decoding error.
Error read_string(std::string_view what, const bj::value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return type_error(what, "a string", v);
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

// Null leaves `out` alone. A whole number such as 1 is parsed as an integer kind, so the integer
// kinds are taken as well as doubles.
Error read_float(std::string_view what, const bj::value& v, float& out) {
  if (v.is_null()) return {};
  double d;
  if (v.is_double())
    d = v.get_double();
  else if (v.is_int64())
    d = static_cast<double>(v.get_int64());
  else if (v.is_uint64())
    d = static_cast<double>(v.get_uint64());
  else
    return type_error(what, "a number", v);
  // Boost.JSON 1.81 reads a zero with a huge exponent ("0e+3523") as NaN; JSON has no NaN, and
  // the number is zero.
  if (std::isnan(d)) d = 0;
  // This check comes before the cast because converting a double beyond the range of float is
  // undefined: 1e39 is refused here, as is an infinity.
  if (std::fabs(d) > FLT_MAX) return Error(fmt::format("{}: {} overflows a 32-bit float", what, d));
  out = static_cast<float>(d);
  return {};
}

// Null empties the vector, while a null element counts as zero: [1,null,2] gives 1, 0, 2, since
// `read_float` leaves the preset 0 in place.
Error read_floats(std::string_view what, const bj::value& v, std::vector<float>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return type_error(what, "an array", v);
  const auto& arr = v.get_array();
  out.assign(arr.size(), 0.0f);
  for (std::size_t i = 0; i < arr.size(); ++i)
    if (Error err = read_float(what, arr[i], out[i])) return err;
  return {};
}

// Fills only the members present; a missing one keeps the default of `Row` and an unknown one is
// skipped. Names match in any case, so when both "id" and "ID" occur the later one wins.
Error read_row(const bj::value& v, Row& row) {
  if (v.is_null()) return {};
  if (!v.is_object()) return type_error("row", "an object", v);
  for (const auto& [key, val] : v.get_object()) {
    if (equal_fold(key, "id")) {
      if (val.is_null()) continue;
      // A number with a fraction or exponent, such as 1.0, is a double and is refused even when
      // its value is whole.
      if (val.is_int64())
        row.ID = val.get_int64();
      else if (val.is_uint64() && val.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        row.ID = static_cast<std::int64_t>(val.get_uint64());
      else
        return type_error("row id", "a 64-bit integer", val);
    } else if (equal_fold(key, "content")) {
      if (Error err = read_string("row content", val, row.Content)) return err;
    } else if (equal_fold(key, "source")) {
      if (Error err = read_string("row source", val, row.Source)) return err;
    } else if (equal_fold(key, "embedding")) {
      if (Error err = read_floats("row embedding", val, row.Embedding)) return err;
    }
  }
  return {};
}

// The member `key` of `obj` (exact name), or null when absent.
const bj::value& member(const bj::object& obj, std::string_view key) {
  // Static, so that the reference returned for an absent key stays valid after the call.
  static const bj::value null;
  auto it = obj.find(key);
  return it == obj.end() ? null : it->value();
}

}  // namespace

std::string encodeRows(const std::vector<const Row*>& rows) {
  json::Writer w;
  w.begin_array();
  for (const Row* r : rows) {
    w.begin_object().key("id").integer(r->ID).key("content").string(r->Content);
    w.key("source").string(r->Source).key("embedding").begin_array();
    for (float f : r->Embedding) w.number_f32(f);
    w.end_array().end_object();
  }
  w.end_array();
  return w.take();
}

// One bad row fails the whole file, so a caller never gets part of the rows. A null document
// counts as no rows.
Result<std::vector<Row>> decodeRows(std::string_view json) {
  auto v = parse(json);
  if (!v) return v.error();
  std::vector<Row> rows;
  if (v->is_null()) return rows;
  if (!v->is_array()) return type_error("store file", "an array of rows", *v);
  for (const auto& item : v->get_array()) {
    Row row;
    if (Error err = read_row(item, row)) return err;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string embedRequestBody(const std::string& model, const std::string& text) {
  json::Writer w;
  w.begin_object().key("model").string(model).key("input").string(text).end_object();
  return w.take();
}

Result<std::vector<float>> decodeEmbedResponse(std::string_view body) {
  // `error` is optional so that an error object without a message still counts as an error, with
  // an empty text.
  struct Answer {
    std::vector<std::vector<float>> data;
    std::optional<std::string> error;
  };
  // Every decoding failure leaves through this lambda, so the prefix "embed: decode: " is added in
  // one place.
  auto decode = [&]() -> Result<Answer> {
    auto v = parse(body);
    if (!v) return v.error();
    Answer a;
    if (v->is_null()) return a;
    if (!v->is_object()) return type_error("answer", "an object", *v);
    const auto& e = member(v->get_object(), "error");
    if (!e.is_null()) {
      if (!e.is_object()) return type_error("error", "an object", e);
      a.error.emplace();
      if (Error err = read_string("error message", member(e.get_object(), "message"), *a.error))
        return err;
    }
    const auto& data = member(v->get_object(), "data");
    if (data.is_null()) return a;
    if (!data.is_array()) return type_error("data", "an array", data);
    for (const auto& item : data.get_array()) {
      auto& vec = a.data.emplace_back();
      if (item.is_null()) continue;
      if (!item.is_object()) return type_error("data element", "an object", item);
      if (Error err = read_floats("embedding", member(item.get_object(), "embedding"), vec))
        return err;
    }
    return a;
  };
  auto a = decode();
  if (!a) return Error::wrap("embed: decode: ", a.error());
  // The error is looked at before the data, so an answer carrying both is refused.
  if (a->error) return Error("embed: API error: " + *a->error);
  if (a->data.empty()) return Error("embed: empty response");
  // The request carries a single input, so the first vector is the one wanted.
  return std::move(a->data.front());
}

}  // namespace quorvin::rag
