/*
 * Tests the tree of contexts: how a cancel or a deadline ends one of them, and how waiting and
 * polling callers notice. An end travels from parent to child, never upwards or to a sibling, and
 * the first reason for it stays. Tests that expect an end pair a short delay with a very long
 * limit, so a slow machine does not make them fail.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tolvo::base {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  // A status is true when it holds no error, so this means that the context has not ended.
  EXPECT_TRUE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  // WaitFor tells whether the context ended; false means the given time ran out first.
  EXPECT_FALSE(bg.WaitFor(5ms));
}

TEST(Context, CancelIsIdempotentAndReportsCanceled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  cancel();
  cancel();
  EXPECT_TRUE(ctx.Done());
  Status err = ctx.Err();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Is(kErrCanceled));
  EXPECT_EQ(err.error().message(), "context canceled");
  EXPECT_TRUE(ctx.WaitFor(0s));
  // Returns at once on an ended context. A Wait that missed the earlier cancel would hang the test
  // here.
  ctx.Wait();
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);
  // The hour is far from over when the parent is cancelled, so the grandchild must report the
  // cancel and not its own deadline.
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, 1h);

  cancel_sibling();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  cancel_parent();
  for (const Context* c : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(c->Err().error().Is(kErrCanceled));
  }
}

// A child made too late to be told of the cancel must take over the parent's end and its reason
// when it is created.
TEST(Context, ChildOfDoneParentIsDoneAtOnce) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().error().Is(kErrCanceled));
}

TEST(Context, TimeoutFiresWithoutAnyCancel) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // Has no timeout of its own, so it can only end through the parent's deadline, and it must give
  // that same reason.
  auto [child, cancel_child] = Context::WithCancel(ctx);
  EXPECT_TRUE(ctx.WaitFor(60s));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(child.Done());
  for (const Context* c : {&ctx, &child}) {
    Status err = c->Err();
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().Is(kErrDeadlineExceeded));
    EXPECT_EQ(err.error().message(), "context deadline exceeded");
  }
  cancel();  // a late cancel does not change why it ended
  EXPECT_TRUE(ctx.Err().error().Is(kErrDeadlineExceeded));
}

// Nobody waits on this context, so Done itself has to notice that the deadline has passed. The
// give_up limit keeps a broken Done from looping forever.
TEST(Context, DonePollingSeesTheDeadline) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  const auto give_up = Clock::now() + 60s;
  while (!ctx.Done() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ctx.Done());
  ctx.Wait();
}

TEST(Context, ZeroOrNegativeTimeoutIsDoneImmediately) {
  auto [zero, c1] = Context::WithTimeout(Context::Background(), 0s);
  auto [negative, c2] = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(zero.Done());
  // A deadline already in the past counts as exceeded, not as a bad argument.
  EXPECT_TRUE(negative.Err().error().Is(kErrDeadlineExceeded));
}

// A child can shorten the time it inherits but not extend it: asking for 2h under a 1h parent
// gives exactly the parent's deadline, while 1min is kept.
TEST(Context, ChildDeadlineIsTheEarlierOne) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 1h);
  const auto parent_deadline = parent.Deadline().value();

  auto [longer, c2] = Context::WithTimeout(parent, 2h);
  EXPECT_EQ(longer.Deadline(), parent_deadline);
  auto [plain, c3] = Context::WithCancel(parent);
  EXPECT_EQ(plain.Deadline(), parent_deadline);
  auto [shorter, c4] = Context::WithTimeout(parent, 1min);
  EXPECT_LT(shorter.Deadline().value(), parent_deadline);
}

TEST(Context, WaitForReturnsEarlyOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The wait is on the child while the cancel hits its parent, so the wake-up has to travel down
  // the tree.
  auto [child, cancel_child] = Context::WithCancel(ctx);
  const auto start = Clock::now();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(child.WaitFor(600s));
  // Half of the allowed wait: far above the 20ms delay, yet low enough to prove that the cancel
  // ended the wait.
  EXPECT_LT(Clock::now() - start, 300s);
  canceller.join();
}

TEST(Context, WaitForTimesOutWhenNothingHappens) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  const auto start = Clock::now();
  EXPECT_FALSE(ctx.WaitFor(10ms));
  EXPECT_GE(Clock::now() - start, 10ms);
  EXPECT_FALSE(ctx.Done());
}

TEST(Context, WaitBlocksUntilCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  canceller.join();
}

// Many short-lived children, abandoned or cancelled from several threads at once, while
// the parent is cancelled too; the sanitizer build checks for leaks and dangling states.
TEST(Context, ManyChildrenAcrossThreadsLeaveNothingBehind) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  // Each turn drops a child and its cancel function without calling it, while the parent lives on.
  for (int i = 0; i < 5000; ++i) {
    auto [abandoned, unused] = Context::WithCancel(parent);
    (void)abandoned;
  }
  std::vector<std::pair<Context, CancelFunc>> kept;
  for (int i = 0; i < 200; ++i) kept.push_back(Context::WithTimeout(parent, 1h));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&kept, t] {
      // Thread t takes every fourth entry from t on: thread 1 cancels 1, 5, 9 and so forth. Each
      // of the 200 entries has one thread, and only the parent's cancel races with them.
      for (size_t i = t; i < kept.size(); i += 4) kept[i].second();
    });
  }
  threads.emplace_back([cancel = cancel_parent] { cancel(); });
  for (auto& th : threads) th.join();

  for (const auto& [ctx, cancel] : kept) EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace tolvo::base
