// Index-addressed access to the contents of a container's files, wherever they are
// stored. A pool serves one thread at a time and keeps one file open, swapping it when
// the index changes, so callers go through files in index order.
#pragma once

#include <cstdint>
#include <memory>

#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/strfmt/strfmt.h"
#include "engine/velm/tlc/tlc.h"

namespace pools {

class Pool {
 public:
  virtual ~Pool() = default;
  virtual int64_t GetSize(int64_t file_index) const = 0;
  // The file's contents from its start. The reader belongs to the pool and is valid
  // until the next call for another index or Close (afterwards reads fail cleanly).
  virtual errors::Result<std::shared_ptr<io::Reader>> GetReader(int64_t file_index) = 0;
  // Like GetReader, but seekable, and its position is not reset by a repeated call.
  virtual errors::Result<std::shared_ptr<io::ReadSeeker>> GetReadSeeker(int64_t file_index) = 0;
  virtual errors::Result<void> Close() = 0;
};

// The container's file at `file_index`, or the error every pool gives for an index out
// of range.
inline errors::Result<const tlc::File*> FileAt(const tlc::Container& container, int64_t file_index) {
  if (file_index < 0 || static_cast<size_t>(file_index) >= container.files.size()) {
    return errors::Fail(errors::New(
        strfmt::Sprintf("pool: file index %d out of range (%d files)", file_index, container.files.size())));
  }
  return &container.files[static_cast<size_t>(file_index)];
}

class WritablePool : public Pool {
 public:
  // A writer that replaces the file's contents; the caller closes it.
  virtual errors::Result<std::unique_ptr<io::WriteCloser>> GetWriter(int64_t file_index) = 0;
};

}  // namespace pools
