// The objects that the start-up makes and hands to the tasks and the routes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "event/bus.hpp"
#include "hub.hpp"
#include "support/context.hpp"

namespace quorvin::audio {
class Capturer;
class RealtimeClient;
}  // namespace quorvin::audio
namespace quorvin::context {
class Manager;
}
namespace quorvin::ocr {
class Capturer;
}
namespace quorvin::rag {
class Store;
}

namespace quorvin {

// Counts the tasks that the shutdown waits for.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The realtime client slot: empty until the audio pair starts, then the realtime client. It is
// written once and read from request threads, so a reader sees no client or the whole client.
class RealtimeSlot {
 public:
  void set(std::shared_ptr<audio::RealtimeClient> client) {
    std::lock_guard lock(mu_);
    client_ = std::move(client);
  }
  std::shared_ptr<audio::RealtimeClient> get() const {
    std::lock_guard lock(mu_);
    return client_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<audio::RealtimeClient> client_;
};

using TaskBody = std::function<Error(const Context&, event::Bus&)>;

struct Engine {
  bool debug = false;
  std::string port;
  Context run_ctx = Context::background();
  std::shared_ptr<event::Bus> bus;
  std::shared_ptr<quorvin::hub> hub;
  std::shared_ptr<rag::Store> store;  // none when it could not be opened
  std::shared_ptr<ocr::Capturer> capturer;
  std::shared_ptr<context::Manager> manager;
  std::shared_ptr<audio::Capturer> audio;
  RealtimeSlot realtime;
  WaitGroup tasks;

  // Runs `body` on a task of its own; logs "%s: %v" when it fails while the engine runs.
  void startTask(const std::string& name, TaskBody body);
  // Starts the audio pair the first time it is called; later calls do nothing.
  void startAudioOnce();

  // The body of the first `startAudioOnce`.
  std::function<void(Engine&)> start_audio_pair;

 private:
  std::mutex audio_once_mu_;
  bool audio_started_ = false;
};

// Makes the realtime client on the audio capturer's system audio, puts it in the slot and
// starts both tasks.
void startAudioPair(Engine& engine);

// Publishes the three sample questions as interviewer lines, one every `period`.
void injectFakeTranscripts(const Context& ctx, event::Bus& bus,
                           Clock::duration period = std::chrono::seconds(4));

}  // namespace quorvin
