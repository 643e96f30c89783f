// Overlay patches: a new version of a file written as a walk along the old one, made of
// "keep the next n bytes" (SKIP) and "write these bytes" (FRESH) steps, so that a large
// file in which little changed is rewritten in place only where it changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/io/progress.h"
#include "base/io/source.h"
#include "engine/quarn/pwr/overlay_messages.h"

namespace overlay {

// Size of the buffered writer in front of the comparison, and of the largest piece
// compared at once.
inline constexpr size_t kBufferSize = 128 * 1024;
// A run of equal bytes becomes a SKIP only when it is longer than this; shorter
// stretches stay inside FRESH ops.
inline constexpr int64_t kSkipThreshold = 8192;

class OverlayWriter : public io::Writer {
 public:
  // Takes the bytes of the new file; they are described in the output in pieces.
  errors::Result<size_t> Write(std::string_view data) override = 0;
  // Describes every byte received so far, so that the two offsets form a resume point.
  virtual errors::Result<void> Flush() = 0;
  // The next `n` bytes of the new file are the old file's bytes at the same position:
  // describes them as kept (after what was written before) without reading them. The
  // old file must hold them, and the old reader must be able to seek.
  virtual errors::Result<void> Keep(int64_t n) = 0;
  // Flushes and writes the terminator. Nothing may be written afterwards.
  virtual errors::Result<void> Finalize() = 0;
  // Bytes of the new file described so far (also the position reached in the old file).
  virtual int64_t ReadOffset() const = 0;
  // Bytes of overlay patch written so far, magic and header included.
  virtual int64_t OverlayOffset() const = 0;
};

// `old_reader` must be positioned at `read_offset` and `output` at `overlay_offset`.
// With overlay_offset 0 the magic and the empty header are written first. Both streams
// must outlive the writer. `consumer` (optional) receives the debug messages; `trace`
// adds one message per op.
errors::Result<std::unique_ptr<OverlayWriter>> NewOverlayWriter(io::Reader* old_reader, int64_t read_offset,
                                                                io::Writer* output, int64_t overlay_offset,
                                                                const io::ProgressConsumer* consumer = nullptr,
                                                                bool trace = false);

class OverlayPatchContext {
 public:
  // Applies the overlay read from `source` to the file behind `target` and
  // `target_seeker` (usually one object), starting at its current position. The
  // target is left at the end of the new content; truncating it there is the caller's
  // business.
  errors::Result<void> Patch(io::ByteSource& source, io::Writer& target, io::Seeker& target_seeker);
  errors::Result<void> Patch(io::ByteSource& source, io::File& target) { return Patch(source, target, target); }
};

}  // namespace overlay
