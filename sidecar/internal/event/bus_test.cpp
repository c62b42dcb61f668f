/*
 * Checks delivery through the bus from the subscriber's side. Events are published on one thread
 * and then read back with try_recv, which shows their order, their separation by kind and what a
 * full queue loses.
 */
#include "event/bus.hpp"

#include <gtest/gtest.h>

namespace quorvin::event {
namespace {

TEST(Bus, FansOutCopiesInOrderToEverySubscriberOfTheKind) {
  Bus bus;
  // Nothing is kept for later subscribers, so this event must not turn up in the queues made
  // below.
  bus.Publish(Transcript{SpeakerInterviewer, "before anyone listened", true});
  auto a = bus.Transcripts(4);
  auto b = bus.Transcripts(4);
  auto s = bus.Suggestions(4);
  bus.Publish(Transcript{SpeakerInterviewer, "one", false});
  bus.Publish(Transcript{SpeakerUser, "two", true});
  for (auto& q : {a, b}) {
    EXPECT_EQ(q->try_recv(), (Transcript{SpeakerInterviewer, "one", false}));
    EXPECT_EQ(q->try_recv(), (Transcript{SpeakerUser, "two", true}));
    EXPECT_EQ(q->try_recv(), std::nullopt);
  }
  EXPECT_EQ(s->try_recv(), std::nullopt);
  bus.Publish(42);  // not an event: ignored
  bus.Publish(VisualContext{"nobody listens", true});
  EXPECT_EQ(a->size(), 0u);
}

TEST(Bus, FullQueueDropsForThatSubscriberOnly) {
  Bus bus;
  auto stalled = bus.Suggestions(8);
  auto reader = bus.Suggestions(64);
  // The small queue keeps the oldest events, 0 to 7, and loses the twelve that follow; the large
  // one takes all twenty.
  for (int i = 0; i < 20; ++i) bus.Publish(Suggestion{std::to_string(i), true});
  EXPECT_EQ(stalled->size(), 8u);
  EXPECT_EQ(reader->size(), 20u);
  EXPECT_EQ(stalled->try_recv()->Text, "0");
  bus.Publish(Suggestion{"after", false});
  std::optional<Suggestion> last;
  while (auto e = stalled->try_recv()) last = e;
  EXPECT_EQ(last->Text, "after");  // room again once it read
}

}  // namespace
}  // namespace quorvin::event
