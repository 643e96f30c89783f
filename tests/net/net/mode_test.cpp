#include "net/net/mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/env.h"
#include "system/build/build.h"

namespace {

class ModeTest : public ::testing::Test {
 protected:
  void SetUp() override { net::SetMode(net::kUnknown); }
  void TearDown() override {
    net::SetMode(net::kUnknown);
    build::OverrideForTest(version_, branch_);
  }
  std::string version_ = build::Version();
  std::string branch_ = build::Branch();
  testsupport::ScopedEnv noSimulation_{"ORLITH_LAUNCHER_OFFLINE_MODE", std::nullopt};
};

TEST_F(ModeTest, SetModeReturnsThePreviousMode) {
  EXPECT_EQ(net::Current(), "unknown");
  EXPECT_EQ(net::SetMode(net::kOnline), "unknown");
  EXPECT_EQ(net::Current(), "online");
  EXPECT_EQ(net::SetMode(net::kOffline), "online");
  EXPECT_EQ(net::SetMode(net::kOffline), "offline");
}

TEST_F(ModeTest, ExactlyOneOfManyCallersSeesEachChange) {
  for (int round = 0; round < 100; round++) {
    net::SetMode(round % 2 ? net::kOnline : net::kUnknown);
    std::atomic<int> changed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&] {
        if (net::SetMode(net::kOffline) != net::kOffline) changed++;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(changed.load(), 1) << "round " << round;
  }
}

TEST_F(ModeTest, OnlyOfflineModeGivesTheSharedOfflineError) {
  for (auto mode : {net::kUnknown, net::kOnline}) {
    net::SetMode(mode);
    EXPECT_FALSE(net::OfflineError().has_value()) << mode;
  }
  net::SetMode(net::kOffline);
  auto err = net::OfflineError();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "offline");
  EXPECT_TRUE(errors::Is(errors::Wrap("unable to fetch news", *err), net::ErrOffline()));
  EXPECT_FALSE(errors::Is(errors::New("offline"), net::ErrOffline()));
}

TEST_F(ModeTest, OfflineSimulationOnlyInDevBuilds) {
  net::SetMode(net::kOnline);
  testsupport::ScopedEnv simulate("ORLITH_LAUNCHER_OFFLINE_MODE", "");  // present, even empty

  build::OverrideForTest(version_, "release");
  EXPECT_FALSE(net::OfflineError().has_value());

  build::OverrideForTest(version_, "dev");
  auto start = std::chrono::steady_clock::now();
  auto err = net::OfflineError();
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(errors::Is(*err, net::ErrOffline()));
  EXPECT_GE(waited, std::chrono::milliseconds(1990));
  EXPECT_EQ(net::Current(), "online");  // the simulation does not change the mode
}

}  // namespace
