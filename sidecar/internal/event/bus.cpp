#include "event/bus.hpp"

#include <mutex>

#include "support/log.hpp"

namespace quorvin::event {
namespace {

bool partial(const Transcript& e) {
  return !e.Final;
}
bool partial(const Suggestion& e) {
  return e.Delta;
}
bool partial(const VisualContext&) {
  return false;
}

const char* kind(const Transcript&) {
  return "transcript";
}
const char* kind(const Suggestion&) {
  return "suggestion";
}
const char* kind(const VisualContext&) {
  return "screen text";
}

}  // namespace

std::shared_ptr<Bus> NewBus() {
  return std::make_shared<Bus>();
}

template <typename T>
Subscription<T> Bus::subscribe(std::vector<Subscription<T>>& list, std::size_t n, Keep keep) {
  Backlog<T> backlog;
  if (keep == Keep::latest) backlog.partial = [](const T& e) { return partial(e); };
  backlog.on_drops = [](std::size_t dropped) {
    log::printf("event bus: a subscriber fell behind and missed {} {} events", dropped, kind(T{}));
  };
  auto q = std::make_shared<Queue<T>>(n == 0 ? 1 : n, std::move(backlog));
  std::unique_lock lock(mu);
  list.push_back(q);
  return q;
}

template <typename T>
void Bus::fan_out(const std::vector<Subscription<T>>& list, const T& e) {
  std::shared_lock lock(mu);
  for (const auto& q : list) q->try_send(e);  // never waits, whatever the queue keeps
}

Subscription<Transcript> Bus::Transcripts(std::size_t n, Keep keep) {
  return subscribe(transcripts, n, keep);
}
Subscription<VisualContext> Bus::Visuals(std::size_t n) {
  return subscribe(visuals, n, Keep::first);
}
Subscription<Suggestion> Bus::Suggestions(std::size_t n, Keep keep) {
  return subscribe(suggestions, n, keep);
}

void Bus::Publish(const Transcript& e) {
  fan_out(transcripts, e);
}
void Bus::Publish(const VisualContext& e) {
  fan_out(visuals, e);
}
void Bus::Publish(const Suggestion& e) {
  fan_out(suggestions, e);
}

}  // namespace quorvin::event
