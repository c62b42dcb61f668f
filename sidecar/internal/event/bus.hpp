// The engine's in-process event bus. A publisher never waits: every subscriber has a bounded
// queue per kind, and an event that does not fit is dropped for that subscriber alone (or, for a
// subscriber that wants the latest state, an older one makes room).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "support/queue.hpp"

namespace quorvin::event {

using Speaker = std::uint8_t;
inline constexpr Speaker SpeakerInterviewer = 0;
inline constexpr Speaker SpeakerUser = 1;

struct Transcript {
  event::Speaker Speaker = SpeakerInterviewer;
  std::string Text;
  bool Final = false;
  bool operator==(const Transcript&) const = default;
};

struct VisualContext {
  std::string Text;
  bool Forced = false;
  bool operator==(const VisualContext&) const = default;
};

struct Suggestion {
  std::string Text;
  bool Delta = false;
  bool operator==(const Suggestion&) const = default;
};

template <typename T>
using Subscription = std::shared_ptr<Queue<T>>;

// What a subscriber's queue keeps while its reader is behind.
enum class Keep {
  first,   // the first n events; later ones are dropped until the reader takes some
  latest,  // every complete event and the newest partial one (a partial transcript, or a
           // suggestion so far): a queued partial event gives way to the next event, and when
           // all n places hold complete events the oldest goes
};

class Bus {
 public:
  Subscription<Transcript> Transcripts(std::size_t n, Keep keep = Keep::first);
  Subscription<VisualContext> Visuals(std::size_t n);
  Subscription<Suggestion> Suggestions(std::size_t n, Keep keep = Keep::first);

  void Publish(const Transcript& e);
  void Publish(const VisualContext& e);
  void Publish(const Suggestion& e);
  // Any other kind of value is ignored.
  template <typename T>
  void Publish(const T&) {}

 private:
  template <typename T>
  Subscription<T> subscribe(std::vector<Subscription<T>>& list, std::size_t n, Keep keep);
  template <typename T>
  void fan_out(const std::vector<Subscription<T>>& list, const T& e);

  std::shared_mutex mu;
  std::vector<Subscription<Transcript>> transcripts;
  std::vector<Subscription<VisualContext>> visuals;
  std::vector<Subscription<Suggestion>> suggestions;
};

std::shared_ptr<Bus> NewBus();

}  // namespace quorvin::event
