// Whole-file and whole-tree utilities over the calls of io.h: writing, checking and finding
// files, emptying and measuring trees, and publishing durably. System failures are
// io::OsError values ("<op> <path>: <reason>"); the context phrases are fixed texts that the
// launcher's logs and tests rely on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/io/io.h"

namespace io {

// Removes the directory with everything below it (absence is fine), then recreates it.
errors::Result<void> EmptyDir(const std::string& path);
// Sum of the sizes of everything below `path` that is not a directory; symbolic links are not
// followed and unreadable entries are skipped.
int64_t DirSize(const std::string& path);
// Create or truncate, write everything, flush to disk, close. `perm` applies on creation.
errors::Result<void> WriteFile(const std::string& path, std::string_view data, mode_t perm);
// Compares the file's lower-case hex SHA-256 digest with `expectedHex`, exactly.
errors::Result<void> VerifySHA256(const std::string& path, std::string_view expectedHex);
// Adds the execute bits for owner, group and others.
errors::Result<void> MakeExecutable(const std::string& path);
// The first non-directory below `root`, walked in lexical order, whose path ends with one of
// `suffixes` (tried in order).
std::optional<std::string> FindExecutable(const std::string& root, const std::vector<std::string>& suffixes);

// ---- room on disk

struct Space {
  // Bytes a writer without privileges may still use.
  int64_t available = 0;
  // Where the file system is mounted: the highest directory above the path on the same device.
  std::string mountPoint;
};
// The free space of the file system holding `path`, or its nearest existing parent when
// `path` is not there yet; "statfs <path>: …".
errors::Result<Space> FreeSpace(const std::string& path);
// Whether `err` or any error it wraps is a write refused for want of room (ENOSPC, or EDQUOT
// when a quota is full).
bool IsNoSpace(const errors::Error& err);

// ---- publishing durably
// Data on disk before the rename that publishes it, the rename before the record that names
// it, the directory synced after: these steps, each of which reports itself to the sync
// observer once it has succeeded, so that a test can see their order.

// fsync of an open file; "sync <path>: …".
errors::Result<void> SyncFile(int fd, const std::string& path);
// Writes back the whole file system holding `path` (syncfs): one call for a tree of many
// files; "syncfs <path>: …".
errors::Result<void> SyncFS(const std::string& path);
// fsync of a directory, making the renames and removals of its entries durable; "syncdir <dir>: …".
errors::Result<void> SyncDir(const std::string& dir);
// rename(2); "rename <to>: …".
errors::Result<void> Rename(const std::string& from, const std::string& to);
// Swaps the two paths in one step (renameat2 RENAME_EXCHANGE); "rename <a>: …", whose
// OsError says EINVAL or ENOSYS where the file system cannot.
errors::Result<void> Exchange(const std::string& a, const std::string& b);

// Writes the data to a new file beside `path`, syncs it, renames it over `path` and syncs the
// directory: a reader (or a crash) finds the old content or the new, never a part.
errors::Result<void> WriteAtomic(const std::string& path, std::string_view data, mode_t perm);

// One step as the observer sees it: op is "sync", "syncfs", "syncdir", "rename" or
// "exchange"; `to` is set for the last two.
struct SyncStep {
  std::string op;
  std::string path;
  std::string to;
};
using SyncObserver = std::function<void(const SyncStep&)>;
// For tests: sees every step above, on the thread that made it; nullptr for none.
void SetSyncObserver(SyncObserver observer);

}  // namespace io
