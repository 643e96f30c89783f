// Index-addressed access to the contents of a container's files, wherever they are
// stored. A pool serves one thread at a time and keeps one file open, swapping it when
// the index changes, so callers go through files in index order.
#pragma once

#include <cstdint>
#include <memory>

#include "errors/errors.h"
#include "velm/io/io.h"

namespace velm {

class Pool {
 public:
  virtual ~Pool() = default;
  virtual int64_t GetSize(int64_t file_index) const = 0;
  // The file's contents from its start. The reader belongs to the pool and is valid
  // until the next call for another index or Close (afterwards reads fail cleanly).
  virtual errors::Result<std::shared_ptr<Reader>> GetReader(int64_t file_index) = 0;
  // Like GetReader, but seekable, and its position is not reset by a repeated call.
  virtual errors::Result<std::shared_ptr<ReadSeeker>> GetReadSeeker(int64_t file_index) = 0;
  virtual errors::Result<void> Close() = 0;
};

class WritablePool : public Pool {
 public:
  // A writer that replaces the file's contents; the caller closes it.
  virtual errors::Result<std::unique_ptr<WriteCloser>> GetWriter(int64_t file_index) = 0;
};

}  // namespace velm
