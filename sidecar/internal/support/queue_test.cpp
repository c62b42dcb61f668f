/*
 * Checks the bounded queue through its non-blocking calls, a blocking receive and a waiter shared
 * by two queues, with a short-lived thread as the late sender.
 */
#include "support/queue.hpp"

#include <gtest/gtest.h>

#include <thread>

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
  // Nothing is sent any more, so only the 20 ms limit can end this receive.
  auto [ctx, cancel] = Context::background().with_timeout(20ms);
  EXPECT_EQ(q.recv(ctx), std::nullopt);
}

TEST(Queue, WaiterWakesOnAnyQueue) {
  Queue<int> a(1), b(1);
  auto w = std::make_shared<Waiter>();
  a.add_waiter(w);
  b.add_waiter(w);
  // Read before the sender starts, so a send that comes ahead of the wait still counts as news.
  auto seen = w->generation();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b.try_send(9);
  });
  EXPECT_TRUE(w->wait(Context::background(), seen));
  t.join();
  EXPECT_EQ(b.try_recv(), 9);
}

}  // namespace
}  // namespace quorvin
