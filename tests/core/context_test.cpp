#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/context.h"

using namespace std::chrono_literals;
using tamro::core::Context;
using tamro::core::signal_context;
using tamro::core::sleep_with_context;

namespace {

bool fd_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(CoreContext, BackgroundIsNeverDone) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.wait_for(1ms));
}

TEST(CoreContext, CancelPropagatesToDescendantsOnly) {
  auto [parent, cancel_parent] = Context::with_cancel(Context::background());
  auto [child, cancel_child] = Context::with_cancel(parent);
  auto [grandchild, cancel_grandchild] = Context::with_timeout(child, 1h);
  auto [sibling, cancel_sibling] = Context::with_cancel(parent);
  const int grandchild_fd = grandchild.cancel_fd();
  ASSERT_GE(grandchild_fd, 0);
  EXPECT_FALSE(fd_readable(grandchild_fd));

  cancel_sibling();
  EXPECT_TRUE(sibling.done());
  EXPECT_FALSE(parent.done()) << "a child's cancel must not reach its parent";
  EXPECT_FALSE(child.done());

  cancel_parent();
  for (const Context* c : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(c->done());
    ASSERT_TRUE(c->err().has_value());
    EXPECT_EQ(c->err()->message(), "context canceled");
    EXPECT_TRUE(c->err()->is_canceled());
  }
  EXPECT_TRUE(fd_readable(grandchild_fd)) << "a descendant's fd fires when an ancestor is cancelled";
  EXPECT_TRUE(child.wait_for(1h)) << "waiting on an ended context returns at once";

  // Later cancels are harmless and keep the first error.
  cancel_parent();
  cancel_child();
  cancel_grandchild();
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
}

TEST(CoreContext, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = Context::with_cancel(Context::background());
  cancel();
  auto [child, cancel_child] = Context::with_cancel(parent);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(fd_readable(child.cancel_fd())) << "an fd made after the cancel is readable at once";
  cancel_child();
}

TEST(CoreContext, DeadlineIsReportedWithoutAnyoneWatching) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 20ms);
  ASSERT_TRUE(ctx.deadline().has_value());
  std::this_thread::sleep_until(*ctx.deadline() + 1ms);
  EXPECT_TRUE(ctx.done());
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.err()->is_deadline_exceeded());
  // Cancelling after the deadline passed keeps the deadline as the reason.
  cancel();
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
}

TEST(CoreContext, ChildInheritsEarlierDeadline) {
  auto [parent, cancel_parent] = Context::with_timeout(Context::background(), 30ms);
  auto [child, cancel_child] = Context::with_timeout(parent, 1h);
  auto [plain, cancel_plain] = Context::with_cancel(parent);
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  EXPECT_EQ(*plain.deadline(), *parent.deadline());

  const auto start = Context::Clock::now();
  EXPECT_TRUE(child.wait_for(1h)) << "wait_for ends at the inherited deadline";
  EXPECT_LT(Context::Clock::now() - start, 30min);
  EXPECT_EQ(child.err()->message(), "context deadline exceeded");
  EXPECT_EQ(plain.err()->message(), "context deadline exceeded");
  cancel_parent();
  cancel_child();
  cancel_plain();
}

TEST(CoreContext, NonPositiveTimeoutIsAlreadyExpired) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 0ns);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  cancel();
}

TEST(CoreContext, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.wait_for(1h));
  EXPECT_LT(Context::Clock::now() - start, 30min);
  t.join();
}

TEST(CoreContext, WaitForTimesOutOnLiveContext) {
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  EXPECT_FALSE(ctx.wait_for(5ms));
  EXPECT_FALSE(ctx.done());
  cancel();
}

TEST(CoreContext, ManyShortLivedChildrenOfOneParent) {
  // A long-lived root handing out a context per command must not keep them all.
  auto [root, cancel_root] = Context::with_cancel(Context::background());
  for (int i = 0; i < 10000; ++i) {
    auto [c, cancel] = Context::with_timeout(root, 1h);
    if (i % 2 == 0) cancel();  // the others are just dropped
  }
  auto [last, cancel_last] = Context::with_cancel(root);
  cancel_root();
  EXPECT_TRUE(last.done());
  cancel_last();
}

TEST(CoreSleep, EdgeCases) {
  auto [cancelled, cancel] = Context::with_cancel(Context::background());
  cancel();

  EXPECT_TRUE(sleep_with_context(cancelled, 0ns).has_value()) << "zero duration succeeds even when cancelled";
  EXPECT_TRUE(sleep_with_context(cancelled, -5s).has_value());

  const auto start = Context::Clock::now();
  auto r = sleep_with_context(cancelled, 1h);
  EXPECT_LT(Context::Clock::now() - start, 30min) << "a cancelled context ends the sleep at once";
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");

  EXPECT_TRUE(sleep_with_context(Context::background(), 1ms).has_value());

  auto [short_lived, cancel_short] = Context::with_timeout(Context::background(), 10ms);
  r = sleep_with_context(short_lived, 1h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  cancel_short();
}

// Exits 0 when a SIGTERM sent to the whole process cancels the signal context.
[[noreturn]] void term_cancels_signal_context() {
  auto ctx = signal_context();
  auto child_and_cancel = Context::with_cancel(ctx);
  ::kill(::getpid(), SIGTERM);
  const bool ended = child_and_cancel.first.wait_for(60s);
  const bool canceled = ended && ctx.err() && ctx.err()->message() == "context canceled";
  std::_Exit(canceled ? 0 : 1);
}

// Runs in a forked child: the signal mask and the waiting thread must not touch the test runner.
TEST(CoreSignalContextDeathTest, TermSignalCancelsTheRoot) {
  EXPECT_EXIT(term_cancels_signal_context(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
