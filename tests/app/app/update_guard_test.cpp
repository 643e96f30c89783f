// The guard on its own: what the launcher's update check relies on (IfIdle), and a cancel that
// waits for the request it cancelled, not for whichever runs after it.
#include "app/app/update_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(UpdateGuard, IfIdleRunsOnlyWhileNoRequestRuns) {
  app::UpdateGuard g;
  int ran = 0;
  {
    auto r = g.TryStart();
    ASSERT_TRUE(r);
    EXPECT_FALSE(g.IfIdle([&] { ran++; }));
    EXPECT_EQ(ran, 0);
  }  // the request ends with its scope
  EXPECT_FALSE(g.Running());
  EXPECT_TRUE(g.IfIdle([&] { ran++; }));
  EXPECT_EQ(ran, 1);
}

TEST(UpdateGuard, CancelEndsTheRunningRequestAndWaitsForItsEnd) {
  app::UpdateGuard g;
  auto first = g.TryStart();
  ASSERT_TRUE(first);
  std::atomic<bool> finished = false;
  std::promise<void> secondStarted;
  std::jthread worker([&, r = std::move(*first)]() mutable {
    r.Context().Wait();
    std::this_thread::sleep_for(50ms);  // still finishing its work
    finished = true;
    r.Done();
    secondStarted.get_future().wait();
    r.Done();  // late: must not end the request that runs now
  });
  g.Cancel();
  EXPECT_TRUE(finished) << "returned before the request ended";
  EXPECT_FALSE(g.Running());

  auto second = g.TryStart();
  ASSERT_TRUE(second);
  secondStarted.set_value();
  worker.join();
  EXPECT_TRUE(g.Running());
  EXPECT_FALSE(second->Context().Done());
  EXPECT_FALSE(g.TryStart());
  second->Done();
  EXPECT_TRUE(g.TryStart());
}

}  // namespace
