// A brotli (RFC 7932) compressing writer: the producing side of the decompressing
// source beside it, used for the compressed remainder of patch and signature files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/io/io.h"

struct BrotliEncoderStateStruct;

namespace brotli {

// The largest window every decoder accepts without opting into large windows.
inline constexpr int kMaxWindowBits = 24;

struct WriterOptions {
  // 0 (fastest) to 11 (smallest).
  int quality = 9;
  // log2 of the window, 10 to kMaxWindowBits.
  int window_bits = kMaxWindowBits;
  // log2 of the input block size, 16 to 24. Large blocks suit the long zero runs of
  // bsdiff series (fewer, larger entropy-coded blocks).
  int block_bits = 24;
  // Expected number of input bytes, 0 when unknown; helps the encoder size its tables.
  int64_t size_hint = 0;
};

// Compresses everything written to it into `out`, which must outlive it. Close ends
// the brotli stream; `out` itself is not closed. A writer that is destroyed without
// Close leaves a truncated stream behind.
class CompressingWriter final : public io::Writer, public io::Closer {
 public:
  explicit CompressingWriter(io::Writer* out, WriterOptions opts = {});
  ~CompressingWriter() override;
  CompressingWriter(const CompressingWriter&) = delete;
  CompressingWriter& operator=(const CompressingWriter&) = delete;

  errors::Result<size_t> Write(std::string_view data) override;
  // Ends the stream; later calls do nothing, later writes fail.
  errors::Result<void> Close() override;

  int64_t BytesIn() const { return bytes_in_; }
  int64_t BytesOut() const { return bytes_out_; }

 private:
  errors::Result<void> Run(int op, std::string_view data);

  io::Writer* out_;
  BrotliEncoderStateStruct* st_ = nullptr;
  std::string buf_;
  bool closed_ = false;
  int64_t bytes_in_ = 0;
  int64_t bytes_out_ = 0;
};

// The size `data` compresses to at `quality`: a quick estimate for choosing between
// two encodings of the same thing.
errors::Result<int64_t> CompressedSize(std::string_view data, int quality, int window_bits = kMaxWindowBits);

}  // namespace brotli
