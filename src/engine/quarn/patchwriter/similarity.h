// A quick estimate of how much of a new file also occurs in an old one, at a grain far
// finer than the 64 KiB blocks: content-defined anchor points (a gear hash over the
// last 16 bytes) are fingerprinted in both files and the share of the new file's
// fingerprints found in the old one is the resemblance. It decides whether running
// bsdiff on a pair can pay off before spending the time on it.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace patchwriter {

// Sorted, unique fingerprints of `data`'s anchors (about one per 256 bytes).
std::vector<uint64_t> Fingerprints(std::string_view data);

// The share (0..1) of the anchors of `new_data` whose fingerprints appear in
// `old_fingerprints`; -1 when `new_data` has too few anchors to tell.
double Resemblance(const std::vector<uint64_t>& old_fingerprints, std::string_view new_data);

// The same over several stretches of one file: the shares of their anchors, pooled.
// Returns the number of anchors seen and found.
std::pair<int64_t, int64_t> AnchorsFound(const std::vector<uint64_t>& old_fingerprints, std::string_view data);

}  // namespace patchwriter
