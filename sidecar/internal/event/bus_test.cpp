#include "event/bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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

// A subscriber that wants the latest state keeps the newest partial event and every complete one,
// beside one that keeps the first events; each missed event is counted in one log line, once the
// subscriber has caught up.
TEST(Bus, LatestStateSubscriberKeepsEveryCompleteEvent) {
  Bus bus;
  auto first = bus.Suggestions(8);
  auto latest = bus.Suggestions(8, Keep::latest);
  auto lines = bus.Transcripts(4, Keep::latest);
  std::string answer;
  for (int i = 0; i < 20; ++i) bus.Publish(Suggestion{answer += "w ", true});
  bus.Publish(Suggestion{answer, false});
  for (int i = 0; i < 3; ++i) {
    bus.Publish(Transcript{SpeakerInterviewer, "partial", false});
    bus.Publish(Transcript{SpeakerInterviewer, "line " + std::to_string(i), true});
  }
  bus.Publish(Transcript{SpeakerInterviewer, "partial", false});

  EXPECT_EQ(latest->try_recv(), (Suggestion{answer, false}));
  EXPECT_EQ(latest->try_recv(), std::nullopt);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines->try_recv(),
              (Transcript{SpeakerInterviewer, "line " + std::to_string(i), true}));
  }
  EXPECT_EQ(lines->try_recv(), (Transcript{SpeakerInterviewer, "partial", false}));

  ::testing::internal::CaptureStderr();
  std::size_t n = 0;
  while (first->try_recv()) ++n;
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 8u);
  EXPECT_NE(log.find("[quorvin] event bus: a subscriber fell behind and missed 13 suggestion "
                     "events\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
}  // namespace quorvin::event
