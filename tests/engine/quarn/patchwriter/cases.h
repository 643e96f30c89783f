// Pairs of trees (old, new) that every way of diffing and applying must get right,
// shared by the patch writer's tests and the command-line tool's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tree.h"

namespace pwtest {

struct TreeCase {
  std::string name;
  patchtest::Tree old_tree;
  patchtest::Tree new_tree;
  // Most bytes the patch may carry literally (DATA plus bsdiff copy bytes); -1: any.
  int64_t max_literal = -1;
  // Least number of new files that must come out as whole-file copies of old ones.
  int64_t min_whole_copies = 0;
};

const std::vector<TreeCase>& TreeCases();

// Everything under `dir`, links read as links (never followed), every directory listed.
patchtest::Tree ReadTree(const std::string& dir);
// `t` with the parent directories of its entries listed, as ReadTree finds them.
patchtest::Tree WithParents(patchtest::Tree t);
// "" when the tree at `dir` is `want`, else the differences.
std::string CompareTree(const patchtest::Tree& want, const std::string& dir);

// A byte string that looks like machine code: runs of short repeated patterns mixed
// with pseudo-random stretches, deterministic for a seed.
std::string ExecutableLike(size_t n, uint64_t seed);
// `base` with edits every `stride` bytes or so: overwrites, insertions and deletions of
// a few bytes each.
std::string ScatterEdits(const std::string& base, size_t stride, uint64_t seed);

}  // namespace pwtest
