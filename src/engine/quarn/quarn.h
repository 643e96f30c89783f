// The patch engine's entry points: apply a patch to a tree, validate a tree against a
// signature, and find all the damage in a tree. They put the engine together (decompressors,
// pools, the fresh or the in-place bowl, save points, commit, wounds) the one way every caller
// needs it, so the launcher includes this header and nothing else of the engine; the packages
// below stay available for what these do not cover (writing patches, healing, resuming from a
// kept checkpoint).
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
  // leaves `outDir` incomplete. A file the patch keeps unchanged is a reflink of the old
  // one or, on file systems without reflinks, a hard link to it (same mode and owner, same
  // file system): the two trees then share that inode, and whoever writes into a file of
  // either must give it an inode of its own first, as the in-place apply does. In place
  // (`outDir` empty): `oldDir` itself is updated, every change first staged in `stageDir`,
  // and `oldDir` is touched only once the whole patch has been read.
  std::string outDir = {};
  std::string stageDir = {};
  // Ends the apply at its next save point, and before the commit: it then fails with
  // ErrStop() (which wraps ctx::ErrCanceled) and, in place, `oldDir` is unchanged.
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

// The error of an Apply that a cancel stopped ("patcher stopped", wrapping ctx::ErrCanceled):
// one shared value, so that a caller can tell its own cancel from a failure with errors::Is.
const errors::Error& ErrStop();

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

// What a validation that does not stop at the first damage found.
struct Damage {
  // The tree the signature describes: what a repair lays out again.
  tlc::Container tree;
  // Paths of the files of `tree` with at least one damaged or missing block (a missing file
  // is damaged throughout); the other files are intact.
  std::set<std::string> files;
};

// Checks every block of `dir` against the signature like Validate, but goes on past damage
// and returns every damaged or missing file, so that a repair can write those files alone.
// Directories, links and files the signature does not list are not looked for. Fails with
// "failed to read signature: …" or "validation error: …" when the tree cannot be checked at
// all, and with the context's error once cancelled.
[[nodiscard]] errors::Result<Damage> FindDamage(const ValidateOptions& options);

// The tree a signature describes: its directories, links and files with their sizes (what
// writing that tree costs on disk, before anything is fetched). "failed to read signature: …"
[[nodiscard]] errors::Result<tlc::Container> SignedTree(const std::string& signatureFile);

}  // namespace quarn
