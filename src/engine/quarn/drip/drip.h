// A writer that hands its input on in whole blocks, calling a check on each block
// before it goes downstream. Only the last block of a stream can be short, and an
// empty stream produces no block at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/errors/errors.h"
#include "base/io/io.h"

namespace drip {

inline constexpr size_t kBlockSize = 64 * 1024;

// Sees each block before it is written downstream; an error stops the write.
using ValidateFunc = std::function<errors::Result<void>(std::string_view block)>;

class Writer final : public io::WriteCloser {
 public:
  Writer(std::unique_ptr<io::WriteCloser> downstream, ValidateFunc validate);
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Reports the whole input as written once every full block in it has been passed on.
  errors::Result<size_t> Write(std::string_view data) override;
  // Passes on the short last block, if any, then closes downstream. The first error is
  // returned. A second Close does nothing.
  errors::Result<void> Close() override;

  // Bytes held back waiting for a full block.
  size_t Buffered() const { return offset_; }

 private:
  errors::Result<void> Emit(std::string_view block);

  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<io::WriteCloser> writer_;
  ValidateFunc validate_;
  size_t offset_ = 0;
  bool closed_ = false;
};

}  // namespace drip
