// A read-seeker over an old file that keeps the most recently used fixed-size chunks
// of it in memory, for the scattered back-and-forth reads of bsdiff application.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/errors/errors.h"
#include "base/io/io.h"

namespace lrufile {

struct Stats {
  int64_t hits = 0;
  int64_t misses = 0;
};

class File : public io::ReadSeeker {
 public:
  // Serves `rs` from now on: size taken from its end, offset 0, cache and stats
  // emptied. `rs` must outlive its use here.
  virtual errors::Result<void> Reset(io::ReadSeeker* rs) = 0;
  virtual lrufile::Stats Stats() const = 0;
};

// A cache of `num_entries` chunks of `chunk_size` bytes, allocated once here.
errors::Result<std::unique_ptr<File>> New(int64_t chunk_size, int64_t num_entries);

}  // namespace lrufile
