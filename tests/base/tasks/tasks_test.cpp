#include "base/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds; the bound only keeps a broken runner from hanging the suite.
template <class P>
bool Eventually(P pred, std::chrono::seconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Runner, TasksWaitingForTasksPostedLaterAllFinish) {
  tasks::Runner r;
  // Every task but the last blocks until the last one has run: a runner capped below 41
  // threads never gets there.
  constexpr int kWaiting = 40;
  std::latch released(1);
  std::atomic<int> done{0};
  for (int i = 0; i < kWaiting; i++) {
    ASSERT_TRUE(r.Post([&] {
      released.wait();
      done++;
    }));
  }
  ASSERT_TRUE(r.Post([&] { released.count_down(); }));
  EXPECT_TRUE(Eventually([&] { return done == kWaiting; })) << done;
  r.Close();
  EXPECT_EQ(done, kWaiting);
}

TEST(Runner, IdleThreadsAreReusedAndRetire) {
  tasks::Runner r(100ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(r.Post([&] { done++; }));
    ASSERT_TRUE(Eventually([&] { return done == i + 1; }));
  }
  EXPECT_EQ(r.Threads(), 1u) << "one task at a time needs one thread";
  EXPECT_TRUE(Eventually([&] { return r.Threads() == 0; })) << "idle threads retire";
  // A retired runner still takes work.
  ASSERT_TRUE(r.Post([&] { done++; }));
  EXPECT_TRUE(Eventually([&] { return done == 6; }));
}

TEST(Runner, CloseStopsTasksJoinsThemAndRefusesNewWork) {
  tasks::Runner r;
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> started{false}, sawStop{false}, finished{false};
  ASSERT_TRUE(r.Post([&](std::stop_token st) {
    std::unique_lock lk(mu);
    started = true;
    // Ends only on the runner's stop.
    cv.wait(lk, st, [] { return false; });
    sawStop = st.stop_requested();
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  r.Close();
  EXPECT_TRUE(sawStop);
  EXPECT_TRUE(finished) << "Close returns only after the task ended";
  EXPECT_EQ(r.Threads(), 0u);

  auto refused = r.Post([] {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), tasks::ErrClosed()));
  r.Close();  // again: nothing to do
}

TEST(Runner, TaskPostedFromATaskDuringCloseIsRefused) {
  tasks::Runner r;
  std::atomic<bool> refused{false};
  ASSERT_TRUE(r.Post([&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    refused = !r.Post([] {});
  }));
  r.Close();
  EXPECT_TRUE(refused);
}

}  // namespace
