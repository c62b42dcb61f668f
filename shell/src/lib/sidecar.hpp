// The engine as the shell's child process: its launch values, its output in the shell's log, and
// its orderly stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/process.hpp"

namespace parlavox {

inline constexpr std::string_view kDefaultSidecarPort = "9999";
inline constexpr std::string_view kSidecarExecutable = "quorvin";

// The exact bytes of the stop request: bare HTTP/1.0, no port in Host, no body.
inline constexpr std::string_view kShutdownRequest =
    "POST /shutdown HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::chrono::milliseconds kShutdownConnectTimeout{1000};
inline constexpr std::chrono::milliseconds kShutdownWait{1500};

// SIDECAR_PORT, or "9999" when it is unset or not valid text. Not validated further.
std::string sidecar_port();
std::string port_from(const char* value);
// A decimal port number from 0 to 65535, or nothing.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The application's resource folder joined with "tools".
fw::Result<std::filesystem::path> bundled_tools_dir(fw::App& app);
// The folder's path as text when it exists and holds an entry "ffmpeg", else the empty text.
std::string tools_value(const std::filesystem::path& dir);

// A command for `quorvin` beside the shell's own executable.
fw::Result<fw::Command> sidecar_command();

// The engine's command as the setup step starts it: "--port" and the port, and on top of the
// inherited environment OPENAI_API_KEY, DATABASE_URL (empty when unset) and BUNDLED_TOOLS_DIR.
fw::Result<fw::Command> engine_launch_command(fw::App& app);
// Starts the engine, keeps its handle in SidecarState and its output task on the runtime; a
// command that cannot be built or started ends start-up.
void launch_sidecar(fw::App& app);

// The running engine, behind a lock; empty once stopped.
struct SidecarState {
  std::mutex m;
  std::optional<fw::CommandChild> child;
};
void manage_sidecar_state(fw::App& app, fw::CommandChild child);

// The output task: every line the engine writes goes to the log at debug level.
void log_sidecar_output(fw::CommandReceiver events);
// The log text of one output line: nullopt for bytes that are not UTF-8, else the line without
// its trailing white space after "[sidecar] ".
std::optional<std::string> sidecar_log_line(std::string_view bytes);

// Connects to 127.0.0.1:port within the timeout and writes the stop request; false when no
// connection was made.
bool send_shutdown_request(std::uint16_t port, std::chrono::milliseconds connect_timeout);

// Stops the engine once per run: request, wait, kill. Blocks up to about 2.5 seconds.
void shutdown_sidecar(fw::App& app);

}  // namespace parlavox
