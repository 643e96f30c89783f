// Byte sources: the resumable inputs the whole engine reads from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "base/io/io.h"

namespace io {

// A point a source can resume from: the position in the source's own bytes plus
// data only the source understands. Both are plain values, so callers may persist them.
struct ByteSourceCheckpoint {
  int64_t offset = 0;
  std::string data;
};

using SourceSaveConsumer = std::function<void(const ByteSourceCheckpoint&)>;

class ByteSource : public Reader {
 public:
  // Continues at `checkpoint`, or rewinds to the start when it is null. Returns the
  // offset at which reading continues, which may lie before the checkpoint's offset.
  virtual errors::Result<int64_t> Resume(const ByteSourceCheckpoint* checkpoint) = 0;
  // One byte, or ErrEOF at the end.
  virtual errors::Result<uint8_t> ReadByte() = 0;
  // Asks for a checkpoint at the next point the source can make one; it is handed to
  // the save consumer, possibly at once, possibly during a later read.
  virtual void WantSave() = 0;
  // Null removes the consumer.
  virtual void SetSourceSaveConsumer(SourceSaveConsumer consumer) = 0;
  // How far through its data the source is, 0..1.
  virtual double Progress() const = 0;
};

class SeekableByteSource : public ByteSource {
 public:
  virtual int64_t Tell() const = 0;
  virtual int64_t Size() const = 0;
  // An independent source over [start, start+length) whose position 0 is `start`.
  virtual errors::Result<std::unique_ptr<SeekableByteSource>> Section(int64_t start, int64_t length) = 0;
};

}  // namespace io
