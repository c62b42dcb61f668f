/*
 * Runs engine tasks on detached threads and counts them in a wait group, the only way left to
 * learn that they have ended. Audio start is guarded to happen once, and sample questions can be
 * published on a timer.
 */
#include "engine.hpp"

#include <thread>

#include "support/log.hpp"

namespace quorvin {

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

void Engine::startTask(const std::string& name, TaskBody body) {
  // Counted before the thread exists, so a wait that follows at once cannot miss this task.
  tasks.add();
  std::thread([this, name, body = std::move(body)] {
    Error err = body(run_ctx, *bus);
    if (err && !run_ctx.done()) log::printf("{}: {}", name, err);
    tasks.done();
  }).detach();
}

void Engine::startAudioOnce() {
  // Holding the lock through the start makes a concurrent second caller wait for the first.
  std::lock_guard lock(audio_once_mu_);
  if (audio_started_) return;
  audio_started_ = true;
  if (start_audio_pair) start_audio_pair(*this);
}

void injectFakeTranscripts(const Context& ctx, event::Bus& bus, Clock::duration period) {
  static const char* const questions[] = {
      "Tell me about yourself.",
      "What is the time complexity of a binary search?",
      "How would you design a URL shortener?",
  };
  // Deadlines advance from the previous deadline, not from the publish time, so slow publishing
  // does not accumulate drift.
  auto next = Clock::now() + period;
  for (unsigned count = 0; !ctx.wait_until(next); ++count) {
    bus.Publish(event::Transcript{event::SpeakerInterviewer, questions[count % 3], true});
    next += period;
  }
}

}  // namespace quorvin
