// Applying bsdiff series: controls that add to, copy after and seek within one old file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/errors/errors.h"
#include "base/io/io.h"
#include "engine/quarn/lrufile/lrufile.h"
#include "engine/quarn/pwr/bsdiff_messages.h"
#include "engine/quarn/wire/wire.h"

namespace bsdiff {

// Chunk cache geometry: 1024 chunks of 32 KiB, 32 MiB of the old file.
inline constexpr int64_t kCacheChunkSize = 32768;
inline constexpr int64_t kCacheEntries = 1024;
inline constexpr size_t kCopyBufferSize = 32 * 1024;

// Yields the bytes of `reader`, each plus the byte at the same position of `buffer`
// (modulo 256). Never reads past the end of `buffer`.
class AdderReader final : public io::Reader {
 public:
  AdderReader(std::string_view buffer, io::Reader* reader) : buffer_(buffer), reader_(reader) {}
  errors::Result<size_t> Read(std::span<char> p) override;

 private:
  std::string_view buffer_;
  io::Reader* reader_;
  size_t offset_ = 0;
};

class PatchContext;

// Hands `len` bytes of the old file from `offset` to the new file without them passing
// through the series, and returns how many it handed over (fewer where the old file ends);
// no value when it cannot, and the bytes then go the ordinary way.
using DirectCopy = std::function<errors::Result<std::optional<int64_t>>(int64_t offset, int64_t len)>;

// Stretches of zeros in an add at least this long go through a DirectCopy: adding zeros
// leaves the old bytes as they are, and most of a file with a few edits is such stretches.
inline constexpr size_t kDirectCopyMin = 64 * 1024;

// The application of one bsdiff series: a position in the old file and the new file's writer.
class IndividualPatchContext {
 public:
  errors::Result<void> Apply(const pwr::BsdiffControl& control);
  // Unset, every byte goes through the writer.
  void SetDirectCopy(DirectCopy copy) { direct_ = std::move(copy); }

  int64_t old_offset = 0;

 private:
  friend class PatchContext;
  IndividualPatchContext(PatchContext* parent, int64_t offset, io::Writer* out)
      : old_offset(offset), parent_(parent), out_(out) {}

  // Adds `add` to the old bytes from `offset` and writes the sums; returns how many it wrote.
  errors::Result<size_t> AddAndWrite(std::string_view add, int64_t offset);

  PatchContext* parent_;
  io::Writer* out_;
  DirectCopy direct_;
};

// One per patcher: the copy buffer and the old-file cache, reused for every series.
class PatchContext {
 public:
  PatchContext() = default;
  PatchContext(const PatchContext&) = delete;
  PatchContext& operator=(const PatchContext&) = delete;

  // Starts a series reading `old_file` (which must outlive the series) at `old_offset`
  // and writing to `out`. Only one series of a context is in use at a time.
  errors::Result<IndividualPatchContext> NewIndividualPatchContext(io::ReadSeeker* old_file, int64_t old_offset,
                                                                   io::Writer* out);

  // Hits and misses of the old-file cache for the current series.
  lrufile::Stats CacheStats() const { return lf_ ? lf_->Stats() : lrufile::Stats{}; }

 private:
  friend class IndividualPatchContext;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<lrufile::File> lf_;
};

// Reads Control messages from `rctx` and applies them until one has eof set.
errors::Result<void> ApplyUntilEof(IndividualPatchContext& ipc, wire::ReadContext& rctx);

}  // namespace bsdiff
