/*
 * Checks how contexts end: by cancellation, by deadline and through a parent, and what waiters and
 * callbacks see of it, including across threads.
 */
#include "support/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvin {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenButNotParent) {
  auto [parent, cancel_parent] = Context::background().with_cancel();
  auto [child, cancel_child] = parent.with_cancel();
  auto [grandchild, cancel_grandchild] = child.with_timeout(1h);
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  // The grandchild takes over its parent's reason; its own one-hour deadline plays no part.
  EXPECT_TRUE(grandchild.err().is(ErrCanceled()));
  EXPECT_FALSE(parent.done());
  cancel_parent();
  EXPECT_TRUE(parent.err().is(ErrCanceled()));
}

TEST(Context, DeadlinePassesAndTakesTheEarlierOfParentAndChild) {
  auto [parent, cancel] = Context::background().with_timeout(50ms);
  auto [child, cancel_child] = parent.with_timeout(1h);
  ASSERT_TRUE(child.deadline());
  // The child asked for an hour but keeps the parent's 50 ms, so the 5 s below is just an upper
  // bound for the wait.
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  EXPECT_TRUE(child.wait_for(5s));
  EXPECT_TRUE(child.err().is(ErrDeadlineExceeded()));
  auto [past, c2] = Context::background().with_deadline(Clock::now() - 1s);
  EXPECT_TRUE(past.done());
}

TEST(Context, CallbacksRunOnceAndNotAfterUnregistering) {
  auto [ctx, cancel] = Context::background().with_cancel();
  std::atomic<int> fired{0}, dropped{0};
  auto keep = ctx.on_done([&] { ++fired; });
  {
    // This handle dies at the closing brace, before the cancel, so its callback must not run.
    auto gone = ctx.on_done([&] { ++dropped; });
  }
  std::thread t([cancel = cancel] { cancel(); });
  t.join();
  // A second cancel finds the context already ended and must not run callbacks again.
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  auto late = ctx.on_done([&] { ++fired; });  // already ended: runs at once
  EXPECT_EQ(fired, 2);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::background().with_cancel();
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(ctx.wait_for(10s));
  t.join();
  // The background context does not end, so the wait times out.
  EXPECT_FALSE(Context::background().wait_for(1ms));
}

}  // namespace
}  // namespace quorvin
