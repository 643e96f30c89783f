/*
 * Checks that captured errors reach a connected sink of three callbacks and are dropped without
 * one. The connection outlasts a single call, so it must be cleared before the locals that the
 * callbacks refer to go away.
 */
#include "base/report/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Report, ReachesTheConnectedSinkAndNothingOnceDisconnected) {
  std::vector<std::string> seen;
  int flushes = 0, closes = 0;
  report::Capture(errors::New("before connecting"));  // dropped, not a crash
  report::Connect({.capture = [&](const errors::Error& e) { seen.push_back(e.Message()); },
                   .flush = [&](std::chrono::milliseconds) { ++flushes; },
                   .close = [&] { ++closes; }});
  report::Capture(errors::Wrap("unable to save", errors::New("disk full")));
  report::Flush(std::chrono::milliseconds(1));
  report::FlushAndClose(std::chrono::milliseconds(1));
  // An empty sink disconnects the old one, so flushes stays at 2, one from Flush and one from
  // FlushAndClose.
  report::Connect({});
  report::Capture(errors::New("after disconnecting"));
  report::FlushAndClose(std::chrono::milliseconds(1));

  EXPECT_EQ(seen, std::vector<std::string>{"unable to save: disk full"});
  EXPECT_EQ(flushes, 2);
  EXPECT_EQ(closes, 1);
}

}  // namespace
