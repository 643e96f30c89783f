// The launcher-wide network mode, which every service request asks before it goes out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace net {

// "unknown", "online" or "offline".
using Mode = std::string;
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";

Mode Current();
// Stores `mode` and returns the one it replaced, in one step: of several callers setting the
// same mode, exactly one sees the change.
Mode SetMode(std::string_view mode);

// The one shared offline error ("offline"); compare with errors::Is.
const errors::Error& ErrOffline();

// The offline error when requests must not use the network, nothing otherwise. Development
// builds with ORLITH_LAUNCHER_OFFLINE_MODE set (any value) wait 2 seconds and answer offline.
std::optional<errors::Error> OfflineError();

}  // namespace net
