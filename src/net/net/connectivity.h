// Whether this machine can reach the internet at all: a usable network interface, then two
// HEAD probes of public connectivity-check pages raced under one deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// "online", "no_internet" (an interface is up but no probe got through) or "no_interface".
using Status = std::string;
inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusNoInternet = "no_internet";
inline constexpr std::string_view kStatusNoInterface = "no_interface";

// Never fails: every failure is one of the two offline answers. Blocks at most 8 seconds.
Status CheckConnectivity();

// An interface that is up, is not loopback and has an address that is not loopback.
bool HasUsableInterface();

struct ProbeTimeouts {
  std::chrono::milliseconds perRequest{5000};
  std::chrono::milliseconds overall{8000};
};
// HEADs urls[2] and one of the other three (chosen at random) at once; true as soon as one
// answers with a status below 400 (redirects are not followed: they count as answers).
// `urls` holds the four probe URLs.
bool ProbeInternet(const std::vector<std::string>& urls, ProbeTimeouts timeouts = {});

// The probe URLs of this build, in table order.
std::vector<std::string> ProbeUrls();
// Tests only: probe these URLs instead (nothing restores the build's).
void SetProbeUrlsForTest(std::optional<std::vector<std::string>> urls);

}  // namespace net
