// Cached fetches and the progress gate.
#include "base/throttle/every.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(ProgressGate, PassesStepsOfAHundredthAndBothEnds) {
  struct Case {
    double x;
    bool pass;
  };
  // From 0.50, the value 0.505 is only half a hundredth away and is held back, while 0.51 is a
  // full hundredth away and passes. 0.005 passes although it lies below the last value.
  for (const Case c : {Case{0.505, false}, Case{0.51, true}, Case{0.995, true}, Case{0.005, true}}) {
    double last = 0.50;
    EXPECT_EQ(throttle::ProgressGate(&last, c.x), c.pass) << c.x;
    // A refused value must leave `last` alone, or many small steps would never add up to a
    // hundredth.
    EXPECT_DOUBLE_EQ(last, c.pass ? c.x : 0.50);
  }
}

TEST(Every, ConcurrentColdGetsShareOneFetch) {
  std::atomic<int> fetches = 0;
  throttle::Every<int> cache(10min, [&]() -> errors::Result<int> {
    // Keeps the first fetch in flight long enough for the other callers to arrive during it.
    std::this_thread::sleep_for(50ms);
    return ++fetches;
  });
  std::vector<std::jthread> callers;
  std::atomic<int> sum = 0;
  for (int i = 0; i < 4; i++) callers.emplace_back([&] { sum += *cache.Get(); });
  // Destroying the jthreads joins them, so the counts below are final. Four callers that each
  // received 1 make the sum 4.
  callers.clear();
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(sum, 4);
  EXPECT_EQ(*cache.Get(), 1);
  cache.Invalidate();
  EXPECT_EQ(*cache.Get(), 2);
}

TEST(Every, FailuresAreNotCachedAndAgeExpires) {
  int fetches = 0;
  throttle::Every<int> cache(400ms, [&]() -> errors::Result<int> {
    // Only the first fetch fails. The next Get must fetch again and return 2, the one after it
    // reuses that 2, and once 450ms have outlasted the 400ms age the value is 3.
    if (++fetches == 1) return errors::Fail(errors::New("service down"));
    return fetches;
  });
  auto first = cache.Get();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "service down");
  EXPECT_EQ(*cache.Get(), 2);
  EXPECT_EQ(*cache.Get(), 2);
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(*cache.Get(), 3);
}

TEST(EveryMap, OneFetchPerKeyInFlight) {
  std::mutex mu;
  std::map<std::string, int> fetches;
  throttle::EveryMap<std::string, std::string> cache(10min, [&](const std::string& k) -> errors::Result<std::string> {
    // Sleeps before taking the lock, so fetches for different keys can overlap.
    std::this_thread::sleep_for(30ms);
    std::lock_guard lk(mu);
    fetches[k]++;
    if (k == "bad") return errors::Fail(errors::New("no such channel"));
    return "manifest of " + k;
  });
  {
    // The inner scope joins all callers before the map is read without the lock.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 3; i++)
      for (std::string k : {"release", "pre-release"})
        callers.emplace_back([&, k] { EXPECT_EQ(*cache.Get(k), "manifest of " + k); });
  }
  EXPECT_EQ(fetches["release"], 1);
  EXPECT_EQ(fetches["pre-release"], 1);

  EXPECT_FALSE(cache.Get("bad").has_value());
  EXPECT_FALSE(cache.Get("bad").has_value());
  // Two failed Gets mean two fetches, as an error is not kept for its key.
  EXPECT_EQ(fetches["bad"], 2);

  cache.Invalidate();
  EXPECT_EQ(*cache.Get("release"), "manifest of release");
  EXPECT_EQ(fetches["release"], 2);
}

}  // namespace
