// Reading the engine's files back for a summary: which kind a file is, and what a
// patch, signature, wounds or overlay file holds (the patch series counted the way the
// patcher would carry them out).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/io/source.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/velm/tlc/tlc.h"

namespace patchwriter {

enum class FileKind { Patch, Signature, Wounds, Overlay };
std::string ToString(FileKind k);

// Reads the magic at the start of `source` and rewinds it.
errors::Result<FileKind> Identify(io::SeekableByteSource& source);

struct SeriesStats {
  int64_t files = 0;
  int64_t rsync_series = 0;
  int64_t bsdiff_series = 0;
  // RSYNC series that are one full-file BLOCK_RANGE (the patcher transposes them).
  int64_t transpositions = 0;
  int64_t transposed_bytes = 0;
  // The other RSYNC series.
  int64_t block_ops = 0;
  int64_t copied_bytes = 0;
  int64_t data_ops = 0;
  int64_t literal_bytes = 0;
  // BSDIFF series.
  int64_t controls = 0;
  int64_t add_bytes = 0;   // read from the old file, plus a delta
  int64_t copy_bytes = 0;  // literal
  // All bytes read from the old tree, and all carried in the patch.
  int64_t old_bytes = 0;
  int64_t patch_bytes = 0;
};

struct PatchInfo {
  pwr::PatchHeader header;
  tlc::Container target;
  tlc::Container source;
  SeriesStats series;
  int64_t stream_bytes = 0;  // the decompressed stream after the header
};
// Reads a whole patch, checking that every series is where and as the patcher wants it.
errors::Result<PatchInfo> InspectPatch(io::SeekableByteSource& source);

struct SignatureSummary {
  pwr::SignatureHeader header;
  tlc::Container container;
  int64_t hashes = 0;
  int64_t expected_hashes = 0;
};
errors::Result<SignatureSummary> InspectSignature(io::SeekableByteSource& source);

struct WoundsSummary {
  tlc::Container container;
  std::vector<pwr::Wound> wounds;
  int64_t file_wounds = 0, symlink_wounds = 0, dir_wounds = 0, closed_file_wounds = 0;
  int64_t damaged_bytes = 0;
};
errors::Result<WoundsSummary> InspectWounds(io::SeekableByteSource& source);

struct OverlaySummary {
  int64_t skip_ops = 0, skip_bytes = 0;
  int64_t fresh_ops = 0, fresh_bytes = 0;
  bool terminated = false;
};
errors::Result<OverlaySummary> InspectOverlay(io::SeekableByteSource& source);

}  // namespace patchwriter
