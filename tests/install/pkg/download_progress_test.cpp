// The progress events of a download phase: the gate, the speed and the spacing.
#include <gtest/gtest.h>

#include <vector>

#include "install/pkg/pkg.h"
#include "install/updater/recording_listen.h"

namespace {

using namespace std::chrono_literals;

TEST(DownloadReporter, GateThinsAndSpeedChangesPass) {
  testsupport::RecordingListen listen;
  auto rep = pkg::DownloadReporter(
      listen, {.Message = {"downloading_patch", {{"current", 1}, {"total", 10}}}, .Scale = 0.09, .Offset = 0}, 0s);
  rep(50, 1000, 0);     // 0.0045: below 0.01, passes
  rep(100, 1000, 0);    // 0.009: passes
  rep(200, 1000, 0);    // 0.018: +0.009 since the last sent, held back
  rep(200, 1000, 77);   // same bytes, new speed: passes (the gate keeps 0.009)
  rep(300, 1000, 77);   // 0.027: +0.018 since 0.009, passes
  rep(350, 1000, 77);   // 0.0315: held back
  rep(1000, 1000, 77);  // 0.09: passes
  auto events = listen.Events();
  std::vector<int64_t> bytes;
  for (const auto& e : events) bytes.push_back(e.DownloadProgress);
  EXPECT_EQ(bytes, (std::vector<int64_t>{50, 100, 200, 300, 1000}));
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].DownloadBPS, 0);
  EXPECT_EQ(events[2].DownloadBPS, 77);
  EXPECT_DOUBLE_EQ(events[4].Progress, 0.09);
  for (const auto& e : events) {
    EXPECT_EQ(e.Message.ID, "downloading_patch");
    EXPECT_EQ(e.DownloadTotal, 1000);
    ASSERT_TRUE(e.CancelInfo.has_value());
    EXPECT_EQ(e.CancelInfo->Message.ID, "update_status.cancelling_updates");
  }
}

TEST(DownloadReporter, UnknownLengthStaysAtThePhaseOffset) {
  testsupport::RecordingListen listen;
  auto rep = pkg::DownloadReporter(listen, {.Message = {"downloading_java"}, .Scale = 0.4, .Offset = 0.1}, 0s);
  rep(1000, -1, 0);
  rep(5000, -1, 10);
  auto events = listen.Events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.DownloadTotal, -1);
    EXPECT_DOUBLE_EQ(e.Progress, 0.1);
  }
}

TEST(DownloadReporter, SpacingBoundsTheEventRate) {
  // A fast link gives thousands of pieces in the phase's first hundredth; the page gets a few.
  testsupport::RecordingListen listen;
  auto rep = pkg::DownloadReporter(listen, {.Message = {"downloading_java"}, .Scale = 0.4, .Offset = 0.1});
  const int64_t total = int64_t{1} << 30;
  for (int64_t got = 16384; got <= total / 10; got += 16384) rep(got, total, 0);
  rep(total, total, 0);
  auto events = listen.Events();
  EXPECT_LT(events.size(), 20u);
  EXPECT_DOUBLE_EQ(events.back().Progress, 0.5);
}

}  // namespace
