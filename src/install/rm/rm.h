// Removing build directories. Everything here works beneath a directory it holds open and
// never follows a symbolic link: a link inside a build is removed as an entry, so a link
// that points out of the launcher's storage cannot take anything outside with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/errors/errors.h"
#include "install/update/update.h"

namespace rm {

// Called after each deleted file with (files deleted, files in all).
using Progress = std::function<void(int64_t done, int64_t total)>;

// Deletes every file and link under `dir` one by one in walk order (lexical within each
// directory), reporting after each, then removes the emptied tree. A missing `dir` is not
// an error; a `dir` that is itself a link is removed as the one entry. A failed deletion
// stops with the error and leaves the rest in place.
[[nodiscard]] errors::Result<void> Dir(const std::string& dir, const Progress& progress = {});

// Dir for a `dir` that must lie beneath `root`: nothing between `root` and `dir` may be a
// link either.
[[nodiscard]] errors::Result<void> DirBeneath(const std::string& root, const std::string& dir,
                                              const Progress& progress = {});

// Removes `path` with everything in it, resolved beneath `root` without following any
// link. Nothing there is not an error; a `path` that is not strictly beneath `root` is
// refused.
[[nodiscard]] errors::Result<void> All(const std::string& root, const std::string& path);

// The part of `path` below `root` ("a/b"), when `path` lies strictly beneath `root` once
// both are made lexically normal; both must be absolute.
[[nodiscard]] errors::Result<std::string> RelBeneath(const std::string& root, const std::string& path);

// The progress callback of a removal phase: events with the phase's message, thinned by
// the progress gate. `listen` outlives it.
Progress Reporter(const update::Listen& listen, update::EventInfo info);

}  // namespace rm
