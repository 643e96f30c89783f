// The patch engine's two entry points: apply a patch to a tree, and validate a tree against
// a signature. They put the engine together (decompressors, pools, the fresh or the in-place
// bowl, save points, commit) the one way every caller needs it; the packages below stay
// available for what these do not cover (writing patches, healing, resuming from a kept
// checkpoint).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/io/progress.h"
#include "engine/quarn/patcher/patcher.h"
#include "engine/velm/tlc/tlc.h"

namespace quarn {

struct ApplyOptions {
  std::string patchFile = {};
  // The tree the patch was made from: unchanged and changed files are read from it (a
  // directory, or a .zip archive of the tree). Empty or "/dev/null" for a patch made from an
  // empty tree.
  std::string oldDir = {};
  // Fresh: the new tree is built in `outDir` and `oldDir` is left as it is; a failed apply
  // leaves `outDir` incomplete. In place (`outDir` empty): `oldDir` itself is updated, every
  // change first staged in `stageDir`, and `oldDir` is touched only once the whole patch has
  // been read.
  std::string outDir = {};
  std::string stageDir = {};
  // Ends the apply at its next save point, and before the commit: it then fails with
  // patcher::ErrStop() (which wraps ctx::ErrCanceled) and, in place, `oldDir` is unchanged.
  ctx::Context cancel = ctx::Context::Background();
  const io::ProgressConsumer* progress = nullptr;
  // Paths of the new tree to write; the others are skipped (a repair rewrites only what is
  // damaged). Unset: all.
  std::optional<std::set<std::string>> onlyFiles = std::nullopt;
  // Runs once the patch's containers are read, before anything is written; an error stops
  // the apply there, unchanged.
  std::function<errors::Result<void>(const tlc::Container& oldTree, const tlc::Container& newTree)> check = {};
  // The new tree's signature: the apply then also validates what it made, with the result
  // Validate would give afterwards. Fresh, each file is checked on a second thread as soon
  // as it is written, so the check costs little beyond the writing; in place, the tree is
  // checked once committed. Its errors carry InvalidTree.
  std::string signatureFile = {};
  const io::ProgressConsumer* validationProgress = nullptr;
};

// Found with errors::As on an error of Apply that comes from validating the new tree.
struct InvalidTree {};

struct Applied {
  tlc::Container newTree;
  int64_t touchedFiles = 0;
};

[[nodiscard]] errors::Result<Applied> Apply(const ApplyOptions& options);

struct ValidateOptions {
  std::string signatureFile = {};
  std::string dir = {};
  // Ends the validation within a block or so; it then fails with the context's error.
  ctx::Context cancel = ctx::Context::Background();
  const io::ProgressConsumer* progress = nullptr;
};

// Checks every directory, link and block of `dir` against the signature, stopping at the
// first damage, then that `dir` holds nothing the signature does not list. The error names
// the step: "failed to read signature: …", "validation error: …" or "ghost file check
// failed: …".
[[nodiscard]] errors::Result<void> Validate(const ValidateOptions& options);

}  // namespace quarn
