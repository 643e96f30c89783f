// Sets up the launcher's log: orlith-launcher.log in the storage directory, echoed to
// standard error.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors/errors.h"
#include "base/logging/log.h"

namespace logging {

// A larger file is begun anew at start-up; while the launcher runs, a file reaching it is
// moved aside once to "<log>.1", and the next one stops at it (see Init).
inline constexpr int64_t kMaxLogSize = 10 * 1024 * 1024;

// The log file's path (first use of the storage directory).
const std::string& LogFilePath();
// Opens the log (mode 0600: it names the player's profiles) for the structured logger, the
// standard logger and the engine's plain lines (io::PlainLog); on failure the loggers keep
// writing to standard error only.
errors::Result<void> Init();
// Closes the log file when open; later calls do nothing.
void Close();

}  // namespace logging
