/*
 * Exercises cancellation contexts and the channels that wait on them, using real threads and short
 * sleeps. Contexts are derived from Background and ended by their cancel function or by a timeout;
 * the tests then check who notices: children, waiting threads and registered callbacks. The
 * channel tests pass such a context to Receive or Send, so that ending it releases a blocked call.
 * Threads are std::jthread, which joins on destruction, so locals that a thread captures by
 * reference must be declared before it.
 */
#include "base/ctx/ctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/ctx/channel.h"

namespace {
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancelParent] = ctx::WithCancel(ctx::Context::Background());
  auto [child, cancelChild] = ctx::WithCancel(parent);
  // The sibling shows that cancelling one child leaves the others under the same parent alone; it
  // ends only once the parent does.
  auto [sibling, cancelSibling] = ctx::WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancelParent();
  EXPECT_TRUE(sibling.Done());
  ASSERT_TRUE(sibling.Err().has_value());
  EXPECT_TRUE(errors::Is(*sibling.Err(), ctx::ErrCanceled()));
  EXPECT_FALSE(ctx::Context::Background().Done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 20ms);
  // The 20 ms deadline should end this wait; 5s is just a ceiling that keeps a broken timeout from
  // hanging the test.
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_TRUE(errors::Is(*c.Err(), ctx::ErrDeadlineExceeded()));
  auto [child, cancelChild] = ctx::WithCancel(c);
  EXPECT_TRUE(child.Done()) << "a child of an ended context starts ended";
  cancel();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::jthread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  c.Wait();
  EXPECT_TRUE(c.Done());
}

TEST(Context, OnDoneRunsOnceAndCanBeRemoved) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::atomic<int> ran{0}, removed{0};
  c.OnDone([&] { ran++; });
  auto id = c.OnDone([&] { removed++; });
  c.RemoveOnDone(id);
  cancel();
  // A second cancel must have no effect: ran stays at 1 instead of reaching 2.
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  c.OnDone([&] { ran++; });
  EXPECT_EQ(ran, 2) << "registering on an ended context runs at once";
}

// The owner of whatever a callback touches may free it as soon as RemoveOnDone returns.
TEST(Context, RemoveOnDoneWaitsForACallbackAlreadyRunning) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::atomic<bool> started{false};
  auto owned = std::make_unique<int>(0);
  // Sets started first and writes through p 50 ms later, which leaves a wide window for
  // RemoveOnDone to be called midway. If that call returned early, *owned would still be 0 at the
  // check.
  auto id = c.OnDone([&started, p = owned.get()] {
    started = true;
    std::this_thread::sleep_for(50ms);
    *p = 1;
  });
  std::jthread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  c.RemoveOnDone(id);
  EXPECT_EQ(*owned, 1) << "RemoveOnDone returned while the callback was still running";
  owned.reset();
}

TEST(Context, CallbackMayRemoveItselfAndCallbacksNotYetRun) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  uint64_t self = 0, later = 0;
  int laterRan = 0;
  // Relies on callbacks running in the order of registration, since this one has to run first to
  // remove the later one before its turn. Both ids are captured by reference because neither is
  // known yet when the lambda is made.
  self = c.OnDone([&, c = c] {
    c.RemoveOnDone(self);  // must not wait for itself
    c.RemoveOnDone(later);
  });
  later = c.OnDone([&] { laterRan++; });
  cancel();
  EXPECT_EQ(laterRan, 0) << "a callback removed during cancellation still ran";
}

// A receiver whose channel is woken during a cancellation returns and frees the channel
// while the context is still running earlier callbacks; the channel's own callback must not
// run after that.
TEST(Channel, MayBeFreedOnceReceiveReturnsDuringCancellation) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::atomic<bool> cancelling{false};
  // Registered before Receive is called, so it comes ahead of any callback the channel adds and
  // holds the cancellation open for 50 ms.
  c.OnDone([&] {
    cancelling = true;
    std::this_thread::sleep_for(50ms);
  });
  auto ch = std::make_unique<ctx::Channel<int>>(1);
  std::jthread canceller;
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);  // let the receiver block
    canceller = std::jthread([cancel = cancel] { cancel(); });
    while (!cancelling) std::this_thread::yield();
    // Closing after the slow callback has begun makes Close, not the cancellation, the event that
    // wakes the receiver.
    ch->Close();
  });
  EXPECT_EQ(ch->Receive(c), std::nullopt);
  // Joining closer first guarantees that canceller has been assigned and that Close has returned
  // before the channel is freed. The cancellation itself may still be running then, which is the
  // case under test.
  closer.join();
  ch.reset();
  canceller.join();
}

TEST(Channel, BufferedKeepsOrderAndDrainsAfterClose) {
  ctx::Channel<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  // Capacity 2 is used up by the first two sends, so TrySend refuses instead of blocking.
  EXPECT_FALSE(ch.TrySend(3)) << "full";
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, UnbufferedSendWaitsForReceiver) {
  ctx::Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread t([&] {
    ch.Send(5);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent) << "no receiver yet";
  EXPECT_EQ(ch.Receive(), 5);
  // Receive can return before the sender has stored true in sent, so the last check needs this
  // join.
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, ReceiveGivesUpOnTimeoutOrContext) {
  ctx::Channel<int> ch(1);
  EXPECT_EQ(ch.ReceiveFor(10ms), std::nullopt);
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::jthread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_EQ(ch.Receive(c), std::nullopt);
  auto [c2, cancel2] = ctx::WithCancel(ctx::Context::Background());
  cancel2();
  // With capacity 0 and no receiver this send could only block, so the false result must come from
  // the ended context.
  ctx::Channel<int> unbuffered(0);
  EXPECT_FALSE(unbuffered.Send(1, c2)) << "an ended context stops a blocked send";
}

}  // namespace
