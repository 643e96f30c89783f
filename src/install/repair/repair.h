// Checking an installed game build: every recorded dependency of the channel still has its
// file, and every file of the build matches the signature kept for it, with nothing extra.
// Only reads; repairs nothing.
#pragma once

#include <functional>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/io/progress.h"
#include "install/appstate/appstate.h"
#include "install/update/update.h"

namespace repair {

// Receives the fraction of the check done, 0 to 1, from the validator's threads.
using Progress = std::function<void(double)>;

// Fails with "dependency binary missing: <id>@<version>" for the first recorded dependency
// whose file is gone; dependencies without a file are passed over.
[[nodiscard]] errors::Result<void> ValidateDependencies(const appstate::State& state);

// Checks the tree `dir` against the signature file `sigFile`, stopping at the first wound,
// then looks for files the signature does not list. A cancelled `c` gives
// update::ErrUpdateCanceled.
[[nodiscard]] errors::Result<void> ValidateDir(const ctx::Context& c, const std::string& sigFile,
                                               const std::string& dir, const io::ProgressConsumer& consumer);

// Checks the build recorded under `package` ("game" or "lkg") and `version` block by block
// against the version's saved signature, then looks for files the signature does not list.
// A cancelled `c` gives update::ErrUpdateCanceled.
[[nodiscard]] errors::Result<void> ValidateGameFiles(const ctx::Context& c, const std::string& package,
                                                     const std::string& version, const appstate::State& state,
                                                     const Progress& progress);

// The progress callback of a validation phase: events with the "cancelling validation"
// button, thinned by the progress gate. Safe to call from several threads. `listen`
// outlives it.
Progress Reporter(const update::Listen& listen, update::EventInfo info);

}  // namespace repair
