// Putting a directory built beside an installed one in its place, durably: what was
// written is on disk before the rename that publishes it, and the rename is on disk before
// the caller writes the record that names it.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace pkg {

// Publishes the directory `fresh` as `dest` (both in the same parent directory): the file
// system holding `fresh` is synced, then `fresh` takes the place of `dest` in one step,
// then the parent directory is synced. A `dest` that existed is afterwards at `fresh`, for
// the caller to remove. Without an atomic exchange on the file system, `dest` moves aside
// first: a crash between the two renames leaves no `dest`, never a half-written one. An
// error means `dest` was not replaced.
[[nodiscard]] errors::Result<void> PublishDir(const std::string& fresh, const std::string& dest);

}  // namespace pkg
