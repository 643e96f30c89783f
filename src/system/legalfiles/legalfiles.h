// The two legal texts embedded in the executable (our EULA and the licence notices of the
// components the launcher is built from), kept available as plain files in the storage
// directory.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace legalfiles {

// The embedded texts, byte for byte what is written to disk.
std::string_view EULA();
std::string_view ThirdPartyLicenses();

// StorageDir/eula.txt and StorageDir/third-party-licenses.txt.
const std::string& EULAPath();
const std::string& ThirdPartyLicensesPath();

// When the EULA last changed: an acceptance older than this asks the user again.
std::chrono::system_clock::time_point EULALastUpdated();

// Writes `data` to `path` unless a file of exactly that size is already there: the check is by
// size only, so a file of the right size is never rewritten.
[[nodiscard]] errors::Result<void> Extract(const std::string& path, std::string_view data);

}  // namespace legalfiles
