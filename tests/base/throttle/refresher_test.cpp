/*
 * Runs throttle::Refresher against the real clock and judges it by what its callback records. The
 * callback runs on another thread than the test, so shared results are atomics or guarded by a
 * mutex. Sleeps are placed between ticks with some margin, and changing a period means
 * recalculating the waits around it. A loop ends either through Stop or through closing the
 * tasks::Runner it was given, and both ways are covered.
 */
#include "base/throttle/refresher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logging/log.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Refresher, FirstCallAfterOnePeriodAndFailuresDoNotStopIt) {
  std::mutex mu;
  std::string log;
  // The sink refers to locals of this test, so it has to be taken out again before they go out of
  // scope.
  logging::SetSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    log += line;
  });
  std::atomic<int> calls{0};
  throttle::Refresher r([&]() -> errors::Result<void> {
    // Only the first call fails; reaching a second one shows that the error did not end the loop.
    if (calls++ == 0) return errors::Fail(errors::New("unable to check for updates: offline"));
    return {};
  });
  r.Start(300ms);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(calls, 0) << "not at once";
  auto deadline = Clock::now() + 5s;
  while (calls < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  r.Stop();
  EXPECT_GE(calls, 2);
  logging::SetSink(nullptr);
  EXPECT_NE(
      log.find(R"(level=WARN msg="error refreshing application state" error="unable to check for updates: offline")"),
      std::string::npos)
      << log;

  // Stopped: no further calls.
  int after = calls;
  // Longer than two periods, so a loop that was still alive would show itself.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(calls, after);
}

TEST(Refresher, SlowCallHoldsOneTickAndDropsTheRest) {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
  std::atomic<bool> running{false};
  std::atomic<bool> overlapped{false};
  throttle::Refresher r([&]() -> errors::Result<void> {
    // exchange returns the previous value, so true here means another call is still inside.
    if (running.exchange(true)) overlapped = true;
    auto start = Clock::now();
    bool first;
    {
      std::lock_guard lk(mu);
      // A run is recorded only when it ends, so the list is empty just for the first call.
      first = runs.empty();
    }
    // The first call spans three further ticks.
    if (first) std::this_thread::sleep_for(1000ms);
    running = false;
    std::lock_guard lk(mu);
    runs.emplace_back(start, Clock::now());
    return {};
  });
  auto start = Clock::now();
  r.Start(300ms);
  // Ticks at 300 (runs until 1300), 600, 900, 1200 (one held), then 1500.
  std::this_thread::sleep_until(start + 1400ms);
  // Falls before the tick at 1500, which would otherwise add a third run.
  r.Stop();
  std::this_thread::sleep_for(300ms);

  std::lock_guard lk(mu);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(runs.size(), 2u) << "the first call and exactly one held tick";
  // The first call ends near 1300. A held tick starts at once, whereas waiting for the tick at
  // 1500 would leave a gap of about 200ms.
  EXPECT_LT(runs[1].first - runs[0].second, 100ms) << "the held tick runs right away";
}

TEST(Refresher, StartAndStopFromDifferentThreads) {
  std::atomic<int> calls{0};
  throttle::Refresher r([&]() -> errors::Result<void> {
    calls++;
    return {};
  });
  std::atomic<bool> go{true};
  std::thread stopper([&] {
    while (go) r.Stop();
  });
  for (int i = 0; i < 200; i++) r.Start(1ms);
  go = false;
  stopper.join();
  // The last Start may have come after the stopper's last Stop, so one more is needed to be sure
  // that the loop ends.
  r.Stop();
  // Stopped for good: a later call would come within a few periods.
  std::this_thread::sleep_for(50ms);
  int after = calls;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, after);
}

TEST(Refresher, ClosingTheRunnerEndsTheLoop) {
  tasks::Runner runner;
  std::atomic<int> calls{0};
  throttle::Refresher r(
      [&]() -> errors::Result<void> {
        calls++;
        return {};
      },
      runner);
  r.Start(std::chrono::hours(1));
  // Close joins the loop's thread: without the runner's stop it would wait an hour.
  runner.Close();
  EXPECT_EQ(runner.Threads(), 0u);
  EXPECT_EQ(calls, 0);
  r.Start(1ms);  // refused quietly once the runner is closed
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 0);
}

}  // namespace
