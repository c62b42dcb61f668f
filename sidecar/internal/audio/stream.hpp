// Realtime transcription: one WebSocket session with the OpenAI realtime service that streams
// the system audio into the service's input buffer and publishes what comes back as
// `Transcript` events, partial pieces as they come and completed utterances of two words or more.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "audio/chunk.hpp"
#include "event/bus.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvin::net {
class WebSocket;
struct Refusal;
}  // namespace quorvin::net

namespace quorvin::audio {

inline constexpr std::size_t kBatchBytes = 3840;  // four chunks, 80 ms
inline constexpr std::chrono::milliseconds kSendTick{20};
inline constexpr std::chrono::seconds kHandshakeLimit{45};
inline constexpr std::size_t kBytesPerSecond = 48000;  // 24 kHz, 16-bit, mono
// Audio that waits for a service slower than real time: at most this much in the channel,
// beside a batch, the message being written and what the kernel holds unsent (16 KB), about
// two seconds in all. Older audio is dropped, so what reaches the service stays current.
inline constexpr std::size_t kBacklogBytes = kBytesPerSecond * 3 / 2;
// A falling-behind episode is logged once no audio has been dropped for this long.
inline constexpr std::chrono::seconds kEpisodeGap{5};

class RealtimeClient {
 public:
  // `audio` is the system-audio channel; OPENAI_REALTIME_MODEL is read here only.
  RealtimeClient(ChunkChannel audio, event::Speaker speaker);

  // One session: dial, configure, then stream and read until the context ends (no error),
  // the capture has ended and the last audio is sent (no error), or either side fails.
  // Never reconnects.
  Error Run(const Context& ctx, event::Bus& bus);

  // Stores the language (empty leaves it to the service) and, while connected, sends a new
  // session update. Safe from any thread at any time.
  void SetTranscriptionLanguage(const std::string& code);

  const std::string& model() const { return model_; }

  // Why the last session ended while its context had not, in a few words for the user ("the
  // service ended the session"); empty until then.
  std::string stopCause() const;

 private:
  // `Run`'s session; `why` gets the words of `stopCause`.
  Error session(const Context& ctx, event::Bus& bus, std::string& why);
  Error dialFailure(const Error& err, const net::Refusal& refusal, const std::string& key,
                    std::string& why);
  Error sendSessionUpdate(net::WebSocket& conn);
  Error sender(const Context& ctx, net::WebSocket& conn);
  Error reader(const Context& ctx, net::WebSocket& conn, event::Bus& bus);

  const std::string model_;
  const event::Speaker speaker_;
  const ChunkChannel audio_;

  mutable std::mutex mu_;  // guards the three below; never held over network work
  std::string transcriptionLang_ = "en";
  std::shared_ptr<net::WebSocket> conn_;
  std::string stopCause_;
  // One writer at a time, each message whole: the connection's own write queue does it, on
  // its thread, where the sender writes too.
};

std::shared_ptr<RealtimeClient> NewRealtimeClient(ChunkChannel audio, event::Speaker speaker);

// The session update that configures transcription; `lang` empty leaves out "language".
std::string sessionUpdateJSON(const std::string& lang);

// The "error"."code" of a refused handshake's JSON body when it is a short name (letters,
// digits, "_", ".", "-") that shares no run of four bytes with `key`; else empty. The body is
// the service's and may echo what it was sent.
std::string refusalCode(std::string_view body, std::string_view key);

// What the reader does with one message from the service: publish partial and completed
// transcriptions and print the "[realtime] " lines. A message that is not a JSON object of
// the expected field types is skipped silently.
void handleEvent(std::string_view message, event::Speaker speaker, event::Bus& bus);

}  // namespace quorvin::audio
