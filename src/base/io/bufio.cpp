/*
 * Gathers small writes in a fixed buffer and passes them on together once the next would not fit,
 * so a final Flush is needed.
 */
#include "base/io/bufio.h"

#include <cstring>

namespace io {

BufferedWriter::BufferedWriter(Writer* out, size_t size)
    : out_(out), buf_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}

errors::Result<size_t> BufferedWriter::Write(std::string_view data) {
  if (len_ + data.size() > size_) TRY(Flush());
  // The buffer is empty here, since any held byte would have forced the flush above; order is
  // kept.
  if (data.size() >= size_) {
    const size_t n = TRY(out_->Write(data));
    written_ += static_cast<int64_t>(n);
    return n;
  }
  std::memcpy(buf_.get() + len_, data.data(), data.size());
  len_ += data.size();
  written_ += static_cast<int64_t>(data.size());
  return data.size();
}

errors::Result<void> BufferedWriter::Flush() {
  if (len_ == 0) return {};
  auto n = out_->Write(std::string_view(buf_.get(), len_));
  len_ = 0;
  if (!n) return errors::Fail(n.error());
  return {};
}

}  // namespace io
