// The patch writer: produces the patch that turns one tree (the target, the old build)
// into another (the source, the new build), in the form the patcher reads.
//
// Every new file gets one series, in source index order:
//   - an empty file: one empty DATA operation;
//   - a file identical to some old file of the same size, wherever it lives: one
//     BLOCK_RANGE over all of that file's blocks, which the patcher turns into a
//     transposition (a rename or copy), so renames and copies cost nothing;
//   - otherwise an RSYNC series from rolling-hash matching against the old tree's
//     64 KiB blocks, or a BSDIFF series against the most similar old file when that
//     comes out smaller (estimated with a quick compression of both). Bsdiff is only
//     tried where the literal part of the block matching resembles an old file enough
//     to recover at least a 64th of that file's size, and never above a size cap, as
//     it holds both files and a suffix array in memory.
// Everything after the header is compressed (brotli unless NONE is asked for).
#pragma once

#include <cstdint>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/io/progress.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/quarn/validate/signature.h"
#include "engine/velm/pools/pool.h"
#include "engine/velm/tlc/tlc.h"

namespace patchwriter {

// Files above this size (old or new) never get a bsdiff series: its memory use is
// about six times the old file plus twice the new one.
inline constexpr int64_t kDefaultBsdiffMaxSize = int64_t{256} << 20;
inline constexpr int32_t kDefaultQuality = 9;
// Longest literal carried by one DATA operation.
inline constexpr int64_t kDefaultMaxDataOp = 256 * 1024;

struct Options {
  pwr::CompressionSettings compression{pwr::CompressionAlgorithm::BROTLI, kDefaultQuality};
  // 0 turns bsdiff off.
  int64_t bsdiff_max_size = kDefaultBsdiffMaxSize;
  int64_t max_data_op = kDefaultMaxDataOp;
  // Receives progress (old tree hashed, then new files written) and file labels.
  const io::ProgressConsumer* consumer = nullptr;
  // When set, receives the signature of the new tree, made from the same reads.
  validate::SignatureInfo* signature = nullptr;
  // Compress on a second thread while diffing.
  bool async = true;
};

struct Stats {
  int64_t files = 0;  // files of the new tree
  int64_t bytes = 0;  // their total size
  int64_t empty_files = 0;
  int64_t unchanged_files = 0;  // full-file copies of an old file (transpositions)
  int64_t unchanged_bytes = 0;
  int64_t rsync_files = 0;  // RSYNC series other than the two kinds above
  int64_t bsdiff_files = 0;
  int64_t bsdiff_tried = 0;  // files for which a bsdiff series was computed
  // RSYNC series (transpositions excluded).
  int64_t block_ops = 0;
  int64_t copied_bytes = 0;
  int64_t data_ops = 0;
  int64_t literal_bytes = 0;
  // BSDIFF series.
  int64_t bsdiff_controls = 0;
  int64_t bsdiff_add_bytes = 0;
  int64_t bsdiff_copy_bytes = 0;
  // The uncompressed stream after the header, and the whole patch as written.
  int64_t stream_bytes = 0;
  int64_t patch_bytes = 0;
};

// Writes the patch turning `target` (read through `target_pool`) into `source` (read
// through `source_pool`) to `out`. Both pools are read in index order and closed.
errors::Result<Stats> WritePatch(const ctx::Context& c, const tlc::Container& target, pools::Pool& target_pool,
                                 const tlc::Container& source, pools::Pool& source_pool, io::Writer& out,
                                 const Options& opts = {});

// Walks `old_path` and `new_path` (directories; "/dev/null" for an empty tree; a zip
// archive or a single file are accepted too) and writes the patch between them.
errors::Result<Stats> DiffTrees(const ctx::Context& c, const std::string& old_path, const std::string& new_path,
                                io::Writer& out, const Options& opts = {});

// Parses "brotli", "none" (any letter case) into an algorithm.
errors::Result<pwr::CompressionAlgorithm> ParseAlgorithm(std::string_view name);

}  // namespace patchwriter
