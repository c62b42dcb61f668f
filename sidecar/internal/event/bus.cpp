/*
 * Hands each published event to the queues subscribed to its kind. Subscribing adds a queue to one
 * list under the exclusive lock; publishing walks that list under the shared lock, so publishers
 * may run side by side but never while a list grows.
 */
#include "event/bus.hpp"

#include <mutex>

namespace quorvin::event {

std::shared_ptr<Bus> NewBus() {
  return std::make_shared<Bus>();
}

template <typename T>
Subscription<T> Bus::subscribe(std::vector<Subscription<T>>& list, std::size_t n) {
  // A size of 0 is raised to 1.
  auto q = std::make_shared<Queue<T>>(n == 0 ? 1 : n);
  std::unique_lock lock(mu);
  list.push_back(q);
  return q;
}

template <typename T>
void Bus::fan_out(const std::vector<Subscription<T>>& list, const T& e) {
  std::shared_lock lock(mu);
  for (const auto& q : list) q->try_send(e);  // a full queue drops the event for that subscriber
}

Subscription<Transcript> Bus::Transcripts(std::size_t n) {
  return subscribe(transcripts, n);
}
Subscription<VisualContext> Bus::Visuals(std::size_t n) {
  return subscribe(visuals, n);
}
Subscription<Suggestion> Bus::Suggestions(std::size_t n) {
  return subscribe(suggestions, n);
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
