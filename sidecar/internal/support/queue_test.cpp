/*
 * Pins down what the bounded queue gives up when it is full, when its reader hears about it, and
 * how a blocked reader wakes. The drop cases send and receive on one thread, so their counts are
 * exact; the waiting cases send from a second thread after a short sleep.
 */
#include "support/queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvin {
namespace {

using namespace std::chrono_literals;

TEST(Queue, BoundedFifoDropsWhenFull) {
  Queue<int> q(2);
  EXPECT_TRUE(q.try_send(1));
  EXPECT_TRUE(q.try_send(2));
  EXPECT_FALSE(q.try_send(3));
  EXPECT_EQ(q.try_recv(), 1);
  EXPECT_EQ(q.try_recv(), 2);
  EXPECT_EQ(q.try_recv(), std::nullopt);
}

TEST(Queue, RecvWaitsForItemOrContext) {
  Queue<int> q(1);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    q.try_send(5);
  });
  EXPECT_EQ(q.recv(Context::background()), 5);
  t.join();
  auto [ctx, cancel] = Context::background().with_timeout(20ms);
  EXPECT_EQ(q.recv(ctx), std::nullopt);
}

TEST(Queue, WaiterWakesOnAnyQueue) {
  Queue<int> a(1), b(1);
  auto w = std::make_shared<Waiter>();
  a.add_waiter(w);
  b.add_waiter(w);
  // Taken before the sender starts: a send that beats the wait has already moved the generation
  // past this value, so the wait returns at once instead of missing it.
  auto seen = w->generation();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b.try_send(9);
  });
  EXPECT_TRUE(w->wait(Context::background(), seen));
  t.join();
  EXPECT_EQ(b.try_recv(), 9);
}

// A queue whose reader wants the latest state: "p" items are partial, "f" items complete.
TEST(Queue, LatestStateReplacesPartialItemsAndDropsTheOldestWhenFull) {
  struct Case {
    std::size_t capacity;
    std::vector<std::string> sent;
    std::vector<std::string> kept;
    std::size_t dropped;
  };
  // Replacing a partial item is not a drop. In the last case p1 pushes out f1 (one drop), p2
  // replaces p1 and f3 replaces p2, leaving f2 and f3.
  const Case cases[] = {
      {4, {"p1", "p2", "p3"}, {"p3"}, 0},
      {4, {"p1", "f1", "p2"}, {"f1", "p2"}, 0},
      {4, {"f1", "p1", "p2", "f2", "p3"}, {"f1", "f2", "p3"}, 0},
      {1, {"p1", "p2", "f1"}, {"f1"}, 0},
      {2, {"f1", "f2", "f3"}, {"f2", "f3"}, 1},
      {2, {"f1", "f2", "p1", "p2", "f3"}, {"f2", "f3"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sent));
    std::size_t reported = 0;
    Queue<std::string> q(c.capacity, {.partial = [](const std::string& s) { return s[0] == 'p'; },
                                      .on_drops = [&](std::size_t n) { reported += n; }});
    for (const auto& s : c.sent) EXPECT_TRUE(q.try_send(s));
    // The receive that empties the queue calls on_drops on this thread, so the total is final when
    // the loop ends.
    std::vector<std::string> kept;
    while (auto s = q.try_recv()) kept.push_back(*s);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(reported, c.dropped);
  }
}

// Drops are reported once the reader has caught up, as one count per stretch of falling behind.
TEST(Queue, DropsAreReportedOnceTheReaderCatchesUp) {
  std::vector<std::size_t> reports;
  Queue<int> q(2, {.on_drops = [&](std::size_t n) { reports.push_back(n); }});
  for (int i = 0; i < 5; ++i) q.try_send(i);  // 2, 3 and 4 dropped
  EXPECT_EQ(q.try_recv(), 0);
  EXPECT_TRUE(q.try_send(5));
  EXPECT_FALSE(q.try_send(6));  // behind again before it caught up: the same stretch
  EXPECT_EQ(q.try_recv(), 1);
  EXPECT_TRUE(reports.empty());
  // This empties the queue, so the three early drops and the refused 6 arrive as one report of 4.
  EXPECT_EQ(q.recv(Context::background()), 5);
  EXPECT_EQ(reports, std::vector<std::size_t>{4});
  // The count went back to zero with that report, so emptying the queue again adds none.
  q.try_send(7);
  EXPECT_EQ(q.try_recv(), 7);
  EXPECT_EQ(reports, std::vector<std::size_t>{4});
}

}  // namespace
}  // namespace quorvin
