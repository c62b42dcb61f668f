#include "args.hpp"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace parlavox {

namespace json = boost::json;

namespace {

// What the reader found, in the words of its "invalid type" reasons.
std::string unexpected(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return fmt::format("boolean `{}`", v.get_bool());
    case json::kind::int64:
      return fmt::format("integer `{}`", v.get_int64());
    case json::kind::uint64:
      return fmt::format("integer `{}`", v.get_uint64());
    case json::kind::double_:
      return fmt::format("floating point `{}`", v.get_double());
    case json::kind::string:
      return "string " + json::serialize(v);
    case json::kind::array:
      return "sequence";
    case json::kind::object:
      return "map";
  }
  return "value";
}

template <typename T>
fw::Result<T> fail(std::string_view key, std::string_view command, std::string reason) {
  return fw::Error(invalid_args(key, command, reason));
}

const json::value* find(const json::object& args, std::string_view key) {
  return args.if_contains(json::string_view(key.data(), key.size()));
}

std::string missing(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

fw::Result<bool> arg_bool(const json::object& args, std::string_view command,
                          std::string_view key) {
  const auto* v = find(args, key);
  if (!v) return fail<bool>(key, command, missing(command, key));
  if (!v->is_bool()) {
    return fail<bool>(key, command, "invalid type: " + unexpected(*v) + ", expected a boolean");
  }
  return v->get_bool();
}

fw::Result<std::uint32_t> arg_u32(const json::object& args, std::string_view command,
                                  std::string_view key) {
  const auto* v = find(args, key);
  if (!v) return fail<std::uint32_t>(key, command, missing(command, key));
  if (v->is_int64() || v->is_uint64()) {
    bool fits = v->is_int64() ? v->get_int64() >= 0 && v->get_int64() <= 0xFFFFFFFFll
                              : v->get_uint64() <= 0xFFFFFFFFull;
    if (!fits) {
      return fail<std::uint32_t>(key, command,
                                 "invalid value: " + unexpected(*v) + ", expected u32");
    }
    return static_cast<std::uint32_t>(v->is_int64() ? static_cast<std::uint64_t>(v->get_int64())
                                                    : v->get_uint64());
  }
  return fail<std::uint32_t>(key, command, "invalid type: " + unexpected(*v) + ", expected u32");
}

fw::Result<std::string> arg_string(const json::object& args, std::string_view command,
                                   std::string_view key) {
  const auto* v = find(args, key);
  if (!v) return fail<std::string>(key, command, missing(command, key));
  if (!v->is_string()) {
    return fail<std::string>(key, command,
                             "invalid type: " + unexpected(*v) + ", expected a string");
  }
  return std::string(v->get_string());
}

}  // namespace parlavox
