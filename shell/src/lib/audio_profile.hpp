// The programs, paths and words behind the audio-driver commands on one platform. The command logic
// is the same everywhere; only this table differs between macOS and Linux.
#pragma once

#include <string>
#include <vector>

namespace parlavox {

struct AudioProfile {
  // The package tool, looked for at each path in order, else its bare name.
  std::vector<std::string> tool_paths;
  std::string tool_name;
  // An entry here means the loopback driver's files are on the machine.
  std::string driver_path;
  // The two package queries (either one listing the driver is enough) and the tool's health check.
  std::vector<std::string> first_query, second_query, version_query;
  // A query lists the driver when its trimmed output is not empty, or, when this is set, when the
  // trimmed output is exactly this word.
  std::string listed_word;

  // The audio report, and the two texts looked for in it.
  std::string report_program;
  std::vector<std::string> report_args;
  std::string loaded_text;      // the loopback device is live
  std::string configured_text;  // the system output also reaches the loopback device

  // The installer script: where it is written and what it holds for a given tool path.
  std::string script_path;
  std::string (*installer_script)(const std::string& tool);
  std::string chmod_program;
  // The terminal hand-over runs this program with these arguments and then the script path.
  std::string terminal_program;
  std::vector<std::string> terminal_args;
  // The sound set-up utility.
  std::string utility_program;
  std::vector<std::string> utility_args;

  // Failure texts that name the platform's own tools.
  std::string tool_missing;     // no entry at the tool's path
  std::string tool_run_failed;  // prefix: the version query could not be started
  std::string tool_broken;      // the version query failed
  std::string terminal_failed;  // prefix: the hand-over could not be started
};

const AudioProfile& macos_profile();
const AudioProfile& linux_profile();
// The profile of the platform this shell was built for.
const AudioProfile& host_profile();

}  // namespace parlavox
