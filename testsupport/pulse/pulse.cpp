/*
 * Runs a sound server as a child process and drives it with command-line tools, which spawn starts
 * and wait_exit reaps. The constructor changes this process's HOME and XDG_RUNTIME_DIR before it
 * starts the server; spawn hands its children a snapshot of the environment, so the later tools
 * find the same server. Other code in the process sees the changed values until the destructor
 * puts them back. The sample functions keep no state and work without a server.
 */
#include "pulse.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/env.hpp"

namespace testsupport {
namespace fs = std::filesystem;
namespace env = quorvin::env;

namespace {

// Empty PATH entries are skipped: "/usr/bin::/bin" tries two folders.
bool on_path(const std::string& name) {
  std::string path = env::get("PATH");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// The pointer arrays borrow from args and envs, so both must stay unchanged until posix_spawnp
// returns. The caller has to reap the returned pid with wait_exit.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envs = env::snapshot();
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // PATH is looked up in this process's environment, which env::set keeps current.
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// A wait broken by a signal is tried again. A child that was killed gives -1, so it can't pass for
// a clean exit with 0.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string missing_audio_tools() {
  std::string missing;
  for (const char* tool : {"pulseaudio", "pactl", "paplay", "espeak-ng", "ffmpeg"}) {
    if (!on_path(tool)) missing += std::string(missing.empty() ? "" : ", ") + tool;
  }
  return missing;
}

double loud_span_seconds(const Pcm& pcm, int threshold) {
  // The size, one past the last index, marks that no loud sample was found yet.
  std::size_t first = pcm.samples.size(), last = 0;
  for (std::size_t i = 0; i < pcm.samples.size(); ++i) {
    if (std::abs(int{pcm.samples[i]}) > threshold) {
      if (first == pcm.samples.size()) first = i;
      last = i;
    }
  }
  if (first == pcm.samples.size() || pcm.rate == 0) return 0;
  // Both ends count: loud samples from 100 to 899 at 8000 Hz give 800 / 8000 = 0.1 s.
  return static_cast<double>(last - first + 1) / pcm.rate;
}

double rms(const Pcm& pcm) {
  if (pcm.samples.empty()) return 0;
  double sum = 0;
  for (auto s : pcm.samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(pcm.samples.size()));
}

Pcm pcm_from_bytes(const std::string& bytes, int rate) {
  Pcm pcm{rate, {}};
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto lo = static_cast<unsigned char>(bytes[i]);
    auto hi = static_cast<unsigned char>(bytes[i + 1]);
    // Unsigned bytes keep a low byte above 0x7f from spreading its sign: 0xff 0x00 gives 255, and
    // 0xff 0xff gives -1.
    pcm.samples.push_back(static_cast<std::int16_t>(lo | (hi << 8)));
  }
  return pcm;
}

PulseServer::PulseServer() {
  char tmpl[] = "/tmp/quorvin-pulse-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  // Set only once the folder exists, since the destructor takes a non-empty dir_ to mean there is
  // an environment to restore.
  dir_ = tmpl;
  fs::create_directories(dir_ + "/run");
  fs::permissions(dir_ + "/run", fs::perms::owner_all);
  old_home_ = env::get("HOME");
  old_runtime_ = env::get("XDG_RUNTIME_DIR");
  env::set("HOME", dir_);
  env::set("XDG_RUNTIME_DIR", dir_ + "/run");

  // In the foreground, so that the pid is our child's and the destructor can end it.
  pid_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
                "--log-target=file:" + dir_ + "/pulse.log", "--load=module-native-protocol-unix",
                "--load=module-null-sink sink_name=" + sink_});
  if (pid_ < 0) {
    error_ = "pulseaudio could not start";
    return;
  }
  // On a timeout pid_ stays set, so the destructor still stops the server.
  for (int i = 0; i < 100; ++i) {
    if (run({"pactl", "info"}) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "pulseaudio did not answer within 5 s";
}

PulseServer::~PulseServer() {
  // The server is reaped before its folder goes, as its log and socket live there.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    wait_exit(pid_);
  }
  if (!dir_.empty()) {
    env::set("HOME", old_home_);
    env::set("XDG_RUNTIME_DIR", old_runtime_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

int PulseServer::run(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  return pid < 0 ? -1 : wait_exit(pid);
}

// A failed espeak-ng gives no samples and rate 0.
Pcm PulseServer::speech(const std::string& text, const std::string& wav_path) {
  Pcm pcm;
  if (run({"espeak-ng", "-w", wav_path, text}) != 0) return pcm;
  std::ifstream f(wav_path, std::ios::binary);
  std::string wav((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Walk the RIFF chunks for the format's rate and the data.
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    std::string id = wav.substr(at, 4);
    std::uint32_t size = 0;
    for (int k = 3; k >= 0; --k) size = (size << 8) | static_cast<unsigned char>(wav[at + 4 + k]);
    if (id == "fmt " && at + 16 <= wav.size()) {
      for (int k = 3; k >= 0; --k) {
        // The rate is little-endian, so its top byte is read first: 22 56 00 00 gives 0x5622,
        // 22050 Hz.
        pcm.rate = (pcm.rate << 8) | static_cast<unsigned char>(wav[at + 12 + k]);
      }
    } else if (id == "data") {
      // espeak-ng writes the streaming size 0x7fffffff: take what is there.
      pcm.samples = pcm_from_bytes(wav.substr(at + 8, size), pcm.rate).samples;
      break;
    }
    // RIFF pads odd chunks to an even length: size 5 moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return pcm;
}

bool PulseServer::play(const std::string& wav_path) {
  return run({"paplay", "-d", sink_, wav_path}) == 0;
}

}  // namespace testsupport
