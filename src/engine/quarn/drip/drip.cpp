/*
 * Regroups writes of arbitrary size into 64 KiB blocks, each passing through Emit for validation
 * and then the downstream write. Bytes short of a block wait in buffer_, with offset_ as their
 * count, until a later Write or Close.
 */
#include "engine/quarn/drip/drip.h"

#include <cstring>

namespace drip {

Writer::Writer(std::unique_ptr<io::WriteCloser> downstream, ValidateFunc validate)
    : buffer_(std::make_unique_for_overwrite<char[]>(kBlockSize)),
      writer_(std::move(downstream)),
      validate_(std::move(validate)) {}

Writer::~Writer() = default;

errors::Result<void> Writer::Emit(std::string_view block) {
  if (validate_) {
    TRY(validate_(block));
  }
  TRY(writer_->Write(block));
  return {};
}

errors::Result<size_t> Writer::Write(std::string_view data) {
  const size_t total = data.size();
  // Top up a partly filled block first.
  if (offset_ > 0) {
    // With 60 KiB held, a 10 KiB write gives 4 KiB to finish the block and leaves 6 KiB for the
    // code below.
    size_t n = std::min(kBlockSize - offset_, data.size());
    std::memcpy(buffer_.get() + offset_, data.data(), n);
    offset_ += n;
    data.remove_prefix(n);
    if (offset_ < kBlockSize) return total;
    // Cleared before Emit so that Close does not send the block again if Emit fails.
    offset_ = 0;
    TRY(Emit(std::string_view(buffer_.get(), kBlockSize)));
  }
  // Whole blocks straight from the input, without copying them.
  while (data.size() >= kBlockSize) {
    TRY(Emit(data.substr(0, kBlockSize)));
    data.remove_prefix(kBlockSize);
  }
  if (!data.empty()) {
    std::memcpy(buffer_.get(), data.data(), data.size());
    offset_ = data.size();
  }
  return total;
}

errors::Result<void> Writer::Close() {
  if (closed_) return {};
  closed_ = true;
  std::optional<errors::Error> first;
  if (offset_ > 0) {
    size_t n = offset_;
    offset_ = 0;
    if (auto ok = Emit(std::string_view(buffer_.get(), n)); !ok) first = ok.error();
  }
  // Downstream is closed even when the last block failed.
  if (auto ok = writer_->Close(); !ok && !first) first = ok.error();
  if (first) return errors::Fail(*first);
  return {};
}

}  // namespace drip
