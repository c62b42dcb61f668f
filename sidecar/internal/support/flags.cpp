/*
 * Turns the argument list into a Flags value in one pass from left to right, or stops at the first
 * error. Each argument is stripped of its dashes, split at the first "=" and matched by name; a
 * repeated flag overwrites the earlier value.
 */
#include "support/flags.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace quorvin::flags {
namespace {

// Accepts just these spellings; nullopt means "not a boolean", which differs from false.
std::optional<bool> parse_bool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

Result<Flags> parse(int argc, const char* const* argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Ends the flags. Since no positional arguments are accepted, anything after it is an error.
    if (arg == "--") {
      if (i + 1 < argc) return Error(fmt::format("unexpected argument: {}", argv[i + 1]));
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') return Error(fmt::format("unexpected argument: {}", arg));
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error(fmt::format("bad flag syntax: {}", arg));
    }
    // Stays unset without "=", so "--port=" gives an empty port while a bare "--port" looks to the
    // next argument.
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "debug") {
      // A bool flag takes its value only after "=": "-debug false" would leave "false" behind.
      const std::optional<bool> on = value ? parse_bool(*value) : true;
      if (!on) return Error(fmt::format("invalid boolean value \"{}\" for -debug", *value));
      flags.debug = *on;
    } else if (name == "port") {
      if (!value) {
        if (i + 1 == argc) return Error("flag needs an argument: -port");
        // Takes the next argument whatever it looks like: "--port --debug" sets the port to
        // "--debug".
        value = argv[++i];
      }
      flags.port = std::string(*value);
    } else if (name == "h" || name == "help") {
      flags.help = true;
      // Returns at once, so later arguments are not checked.
      return flags;
    } else {
      return Error(fmt::format("flag provided but not defined: -{}", name));
    }
  }
  return flags;
}

std::string usage(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -debug\n"
      "    \tRelax origin check and inject fake events for testing\n"
      "  -port string\n"
      "    \tWebSocket listen port (default \"9999\")\n",
      program);
}

}  // namespace quorvin::flags
