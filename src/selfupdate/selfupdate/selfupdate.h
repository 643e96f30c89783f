// The launcher's hand-over to a new version of itself. The running launcher starts the new
// executable (unpacked under the launcher's package directory) as an update helper with the
// flags below and exits; the helper waits for it to end, puts a copy of itself at the old
// executable's path, leaves an encrypted note naming the launcher's branch, starts that path
// and exits; the restarted launcher reads the note and removes the unpacked versions, the
// helper among them.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors/errors.h"
#include "base/flag/flag.h"

namespace selfupdate {

// The hand-over's command-line values.
struct Options {
  int64_t startPid = 0;             // process to wait for; 0 or less: do not wait
  std::string sourceExe{};          // the new executable
  std::string destExe{};            // the old executable's path
  std::string launcherPatchline{};  // branch whose unpacked versions go after the restart
  std::string sig{};                // accepted, not used
  std::string launcherVersion{};    // accepted, not used
};

// Registers -start-pid, -source-exe, -dest-exe, -launcher-patchline, -sig and
// -launcher-version in the process's flag table; Values reads them after parsing.
class Flags {
 public:
  explicit Flags(flag::FlagSet& flags);
  Options Values() const;

 private:
  int64_t* startPid_;
  std::string* sourceExe_;
  std::string* destExe_;
  std::string* launcherPatchline_;
  std::string* sig_;
  std::string* launcherVersion_;
};

// Runs the helper's steps when both executables are named, else returns false at once. True
// means the replaced launcher is running and this process should end with status 0 (the
// caller ends it, so its own shutdown runs). A failed step is captured, logged and returned;
// the destination then still holds a runnable launcher, the old one.
[[nodiscard]] errors::Result<bool> Do(const Options& opts);

// Run at every normal start: removes what an earlier hand-over left beside the executable
// and, when its note names a branch, the launcher's unpacked versions of that branch. Only a
// note that cannot be read or decoded is an error (the note is deleted anyway).
[[nodiscard]] errors::Result<void> CleanupOldLauncher();

// DatFile(StorageDir/self_update), computed once per process.
const std::string& NotePath();

}  // namespace selfupdate
