#include "audio/capture.hpp"
#include "audio/stream.hpp"
#include "engine.hpp"
#include "support/log.hpp"

namespace quorvin {

void startAudioPair(Engine& engine) {
  auto system_audio = engine.audio->Channels();
  auto client = audio::NewRealtimeClient(system_audio, event::SpeakerInterviewer);
  engine.realtime.set(client);
  log::line("starting audio capture and realtime clients…");
  engine.startTask("audio/capture", [capturer = engine.audio](const Context& ctx, event::Bus& bus) {
    return capturer->Run(ctx, bus);
  });
  engine.startTask("audio/realtime/system", [client, hub = engine.hub](const Context& ctx,
                                                                       event::Bus& bus) {
    Error err = client->Run(ctx, bus);
    // No second session comes in this run: every page says so, and why, until the restart.
    if (!ctx.done() && hub) {
      hub->set_status("⚠ Transcription stopped: " + client->stopCause() + " — restart Parlavox");
    }
    return err;
  });
}

}  // namespace quorvin
