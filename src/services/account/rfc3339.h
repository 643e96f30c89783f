// RFC 3339 times as the services write them: "2026-01-14T00:00:00Z",
// "2026-01-13T23:59:00.5+01:00".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace account {

using Time = std::chrono::system_clock::time_point;

// UTC with "Z"; fractional seconds only when not zero, without trailing zeros.
std::string FormatRFC3339(Time t);
// Any offset, any number of fractional digits (nanoseconds kept); nothing when malformed.
// Years before 1680 read as Time::min() (written back as the zero instant 0001-01-01).
std::optional<Time> ParseRFC3339(std::string_view s);

}  // namespace account
