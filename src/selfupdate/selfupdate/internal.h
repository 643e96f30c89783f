// The hand-over's steps, for selfupdate.cpp and its tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/errors/errors.h"

namespace selfupdate {

// The note the helper leaves for the restarted launcher:
// {"cleanup": {"launcher_patchline": "<branch>"}}, encrypted, owner-only.
struct cleanupNote {
  std::string launcherPatchline;

  [[nodiscard]] errors::Result<void> WriteFile() const;
};

// Reads, decrypts and decodes the note, then deletes it whatever happened; a missing note is
// no note and no error.
[[nodiscard]] errors::Result<std::optional<cleanupNote>> consumeCleanupNote();

// Deletes `exe` + ".old" and a copy that an interrupted helper left beside `exe`.
void cleanupOldBinary(const std::string& exe);

// Polls every 100 ms until `pid` has ended or `timeout` has passed; a time-out is logged and
// the hand-over goes on.
void waitForProcessExit(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether `pid` is a live process we may signal. A zombie has ended: it waits only for its
// parent to collect the status, and its executable is free to be replaced.
bool processExists(pid_t pid);

// Puts a copy of `source` at `dest` (see replaceBin).
[[nodiscard]] errors::Result<void> updateBin(const std::string& source, const std::string& dest);

// Copies `source` to a staging file beside `dest` (stagingPath), executable and flushed,
// checks that the copy has the source's size, then renames it over `dest` and flushes the
// directory. `dest` holds the old file or the complete new one at every moment, so a helper
// killed half-way leaves a runnable launcher; the staging file is then removed at the next
// start (cleanupOldBinary).
[[nodiscard]] errors::Result<void> replaceBin(const std::string& source, const std::string& dest);

// Where replaceBin writes the copy before it is complete.
std::string stagingPath(const std::string& dest);

}  // namespace selfupdate
