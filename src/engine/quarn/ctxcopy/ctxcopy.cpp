/*
 * Copies a reader into a writer through one buffer, returning the bytes written so far together
 * with any error.
 */
#include "engine/quarn/ctxcopy/ctxcopy.h"

#include <memory>

namespace ctxcopy {

CopyResult DoBuffer(const ctx::Context& cancel, io::Writer& dst, io::Reader& src, std::span<char> buffer) {
  std::unique_ptr<char[]> owned;
  if (buffer.empty()) {
    owned = std::make_unique_for_overwrite<char[]>(kDefaultBufferSize);
    buffer = std::span<char>(owned.get(), kDefaultBufferSize);
  }
  CopyResult res;
  int64_t since_check = 0;
  int zero_reads = 0;
  for (;;) {
    auto n = src.Read(buffer);
    if (!n) {
      if (errors::Is(n.error(), io::ErrEOF())) return res;
      res.error = n.error();
      return res;
    }
    if (*n == 0) {
      // A reader that keeps returning nothing would spin forever.
      if (++zero_reads >= 100) {
        res.error = errors::New("multiple Read calls return no data or error");
        return res;
      }
      continue;
    }
    // Only consecutive empty reads count towards the limit, so a slow reader that still delivers
    // is not cut off.
    zero_reads = 0;
    auto w = dst.Write(std::string_view(buffer.data(), *n));
    if (!w) {
      res.error = w.error();
      return res;
    }
    res.written += static_cast<int64_t>(*w);
    since_check += static_cast<int64_t>(*w);
    // With full 16 KiB writes the first check follows the 17th, so a copy of 256 KiB or less
    // completes without looking at the context.
    if (since_check > kCancelCheckEvery) {
      if (cancel.Done()) {
        res.error = cancel.Err().value_or(ctx::ErrCanceled());
        return res;
      }
      since_check = 0;
    }
  }
}

}  // namespace ctxcopy
