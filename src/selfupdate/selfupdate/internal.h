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
struct CleanupNote {
  std::string launcherPatchline;

  [[nodiscard]] errors::Result<void> WriteFile() const;
};

// Reads, decrypts and decodes the note, then deletes it whatever happened; a missing note is
// no note and no error.
[[nodiscard]] errors::Result<std::optional<CleanupNote>> ConsumeCleanupNote();

// Deletes `exe` + ".old" and a copy that an interrupted helper left beside `exe`.
void CleanupOldBinary(const std::string& exe);

// Polls every 100 ms until `pid` has ended or `timeout` has passed; a time-out is logged and
// the hand-over goes on.
void WaitForProcessExit(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether `pid` is a live process we may signal. A zombie has ended: it waits only for its
// parent to collect the status, and its executable is free to be replaced.
bool ProcessExists(pid_t pid);

// Puts a copy of `source` at `dest` (see ReplaceBin).
[[nodiscard]] errors::Result<void> UpdateBin(const std::string& source, const std::string& dest);

// Copies `source` to a staging file beside `dest` (StagingPath), executable and flushed,
// checks that the copy has the source's size, then renames it over `dest` and flushes the
// directory. `dest` holds the old file or the complete new one at every moment, so a helper
// killed half-way leaves a runnable launcher; the staging file is then removed at the next
// start (CleanupOldBinary).
[[nodiscard]] errors::Result<void> ReplaceBin(const std::string& source, const std::string& dest);

// Where ReplaceBin writes the copy before it is complete.
std::string StagingPath(const std::string& dest);

}  // namespace selfupdate
