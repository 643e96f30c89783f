// Unpacks a zip or a tar.gz archive into a fresh directory. Entries that would land outside
// the target are refused, links are never created or followed, only permission bits are
// kept (no set-user-ID, set-group-ID or sticky bit), and the total written is capped at a
// multiple of the archive's size so a small hostile archive cannot fill the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/errors/errors.h"
#include "install/update/update.h"

namespace extract {

// Called with (entries done, entries in all).
using Progress = std::function<void(int64_t done, int64_t total)>;
// Rewrites an entry's name; an empty result skips the entry.
using Rewrite = std::function<std::string(const std::string& name)>;

// Removes `dest`, then extracts `archive` into it. The kind follows the name: ".zip", or
// ".gz"/".tgz" for tar in gzip (case ignored). Does not observe cancellation: callers act on
// a cancel after it returns.
errors::Result<void> Archive(const std::string& archive, const std::string& dest, const Progress& progress = {},
                             const Rewrite& rewrite = {});

// The part of `name` after its first "/"; empty (skip) when there is none.
std::string StripRootDir(const std::string& name);

// The progress callback of an extraction phase: events with the extract counters and the
// "cancelling updates" cancel button, thinned by the progress gate. `listen` outlives it.
Progress Reporter(const update::Listen& listen, update::EventInfo info);

// The total bytes an archive of `archiveSize` bytes may expand to.
int64_t ExpansionLimit(int64_t archiveSize);

}  // namespace extract
