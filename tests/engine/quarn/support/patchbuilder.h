// Test-only patch encoder: writes patch files exactly as described (containers plus one
// series per new file), framed and compressed like real ones, so tests can build
// well-formed and deliberately broken patches by hand. DiffDirs derives the series of
// a whole tree pair (block ranges for blocks found in the old tree, literal data for the
// rest, optionally bsdiff for changed files).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/io/io.h"
#include "engine/quarn/pwr/bsdiff_messages.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/velm/tlc/tlc.h"

namespace patchtest {

// The series of one new file. Rsync: `ops` then the terminator. Bsdiff: a header naming
// `bsdiff_target`, `controls`, the eof control, then the terminator.
struct Series {
  enum class Kind { Rsync, Bsdiff };
  Kind kind = Kind::Rsync;
  std::vector<pwr::SyncOp> ops;
  int64_t bsdiff_target = 0;
  std::vector<pwr::BsdiffControl> controls;

  // For broken patches: a header that says something else, or a missing end.
  std::optional<int64_t> header_file_index;
  std::optional<int32_t> header_type;
  bool omit_terminator = false;
  bool omit_eof_control = false;
  std::optional<pwr::SyncOp> bsdiff_sentinel;  // instead of the terminator
};

pwr::SyncOp BlockRange(int64_t file_index, int64_t block_index, int64_t block_span);
pwr::SyncOp Data(std::string data);
Series Rsync(std::vector<pwr::SyncOp> ops);
Series Bsdiff(int64_t target_index, std::vector<pwr::BsdiffControl> controls);
// The controls that turn `old_data` into `new_data`.
Series BsdiffOf(int64_t target_index, std::string_view old_data, std::string_view new_data);
// The whole new file taken from old file `target_index` of `size` bytes by one op.
Series Unchanged(int64_t target_index, int64_t size);

struct PatchSpec {
  tlc::Container target;
  tlc::Container source;
  std::vector<Series> series;
  pwr::CompressionSettings compression;  // NONE by default
};

// Writes the patch to `out` (closed when it is closable).
errors::Result<void> WritePatch(const PatchSpec& spec, io::Writer& out);
errors::Result<std::string> EncodePatch(const PatchSpec& spec);

struct DiffOptions {
  pwr::CompressionSettings compression;
  // Files present at the same path in both trees get a bsdiff series.
  bool bsdiff_changed = false;
  // Longest literal per DATA op.
  size_t max_data_op = 64 * 1024;
};

struct DiffStats {
  int64_t block_ranges = 0;
  int64_t data_bytes = 0;
  int64_t bsdiff_files = 0;
  int64_t unchanged_files = 0;
};

// Walks both directories and writes a patch turning `old_dir` into `new_dir`, reading
// files as it goes (only one block index of the old tree is held in memory).
errors::Result<DiffStats> DiffDirs(const std::string& old_dir, const std::string& new_dir, io::Writer& out,
                                   const DiffOptions& opts = {});
errors::Result<std::string> DiffDirsToString(const std::string& old_dir, const std::string& new_dir,
                                             const DiffOptions& opts = {});

// A container listing, for trees described in tests (offsets and size filled in).
tlc::Container MakeContainer(std::vector<std::pair<std::string, int64_t>> files, std::vector<std::string> dirs = {},
                             std::vector<std::pair<std::string, std::string>> symlinks = {});

}  // namespace patchtest
