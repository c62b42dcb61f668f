// Reading a command's named arguments from its JSON object, with the bridge's error text.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace parlavox {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

fw::Result<bool> arg_bool(const boost::json::object& args, std::string_view command,
                          std::string_view key);
fw::Result<std::uint32_t> arg_u32(const boost::json::object& args, std::string_view command,
                                  std::string_view key);
fw::Result<std::string> arg_string(const boost::json::object& args, std::string_view command,
                                   std::string_view key);

}  // namespace parlavox
