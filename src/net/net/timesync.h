// The clock check: the local clock against the Date header of well-known web sites. A wrong
// clock breaks certificate checks and token expiry in ways users cannot make sense of.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"

namespace net {

struct TimeSyncStatus {
  bool InSync = false;                // |Drift| below 300 seconds
  std::chrono::nanoseconds Drift{0};  // local minus server: positive when the local clock is ahead
  std::chrono::system_clock::time_point ServerTime;
  std::chrono::system_clock::time_point LocalTime;  // at the midpoint of the request
};

// Asks the reference sites one after another (the third first, then the others in order)
// until one answers with a usable Date header; 5 seconds per request, 15 in all. `parent`
// ends the check early.
errors::Result<TimeSyncStatus> CheckTimeSync(const ctx::Context& parent = ctx::Context::Background());

// A drift below 5 minutes either way.
bool IsInSync(std::chrono::nanoseconds drift);

// "3 minutes behind", "1 days ahead": the largest whole unit, fractions cut off.
std::string FormatTimeDrift(std::chrono::nanoseconds drift);

// The three date forms of HTTP (IMF-fixdate, RFC 850, asctime), tried in that order.
errors::Result<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

// Go's rendering of a duration ("1m30s", "-2h0m0.5s", "1.5ms"), as the log shows durations.
std::string DurationString(std::chrono::nanoseconds d);
// RFC 3339 in UTC with milliseconds, as the log shows times.
std::string TimeString(std::chrono::system_clock::time_point t);

// The reference URLs of this build, in table order.
std::vector<std::string> TimeSyncUrls();
// Tests only: ask these URLs instead (nothing restores the build's).
void SetTimeSyncUrlsForTest(std::optional<std::vector<std::string>> urls);

}  // namespace net
