// A private PulseAudio server for end-to-end audio tests: user mode, its files under a fresh
// HOME and XDG_RUNTIME_DIR, one null sink whose monitor is the default source, so that what
// is played into the sink is what a capture of "the system audio" hears.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The programs the audio tests need that are not on PATH ("" when all are there).
std::string missing_audio_tools();

// Mono 16-bit PCM samples and their rate.
struct Pcm {
  int rate = 0;
  std::vector<std::int16_t> samples;
};

// Seconds from the first to the last sample louder than `threshold`; 0 when none is.
double loud_span_seconds(const Pcm& pcm, int threshold);
// Root mean square of the samples.
double rms(const Pcm& pcm);
// Little-endian bytes as samples (an odd last byte is left out).
Pcm pcm_from_bytes(const std::string& bytes, int rate);

class PulseServer {
 public:
  // Starts the server and points this process's HOME and XDG_RUNTIME_DIR at its folder (put
  // back by the destructor), so that children started with the environment reach it.
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Empty when the server runs; else what went wrong.
  const std::string& error() const { return error_; }
  const std::string& sink() const { return sink_; }

  // Speaks `text` with espeak-ng into a WAV file and returns its samples.
  Pcm speech(const std::string& text, const std::string& wav_path);
  // Plays a WAV file into the sink and waits until it has been played.
  bool play(const std::string& wav_path);

 private:
  int run(const std::vector<std::string>& argv);  // exit status, -1 when it could not start
  std::string dir_;
  std::string sink_ = "quorvin_e2e";
  std::string old_home_, old_runtime_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace testsupport
