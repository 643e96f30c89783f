/*
 * Feeds bytes through a Brotli encoder into a downstream io::Writer. The constructor fixes the
 * encoder's settings before any data arrives; Write and Close then both go through Run and differ
 * only in the operation they pass. CompressedSize sends its input down the same path into a
 * counting sink, so its answer costs a full compression.
 */
#include "engine/quarn/brotli/writer.h"

#include <brotli/encode.h>

#include <algorithm>
#include <limits>

#include "base/io/bufio.h"

namespace brotli {
namespace {

constexpr size_t kOutBufSize = 256 * 1024;

}  // namespace

CompressingWriter::CompressingWriter(io::Writer* out, WriterOptions opts) : out_(out), buf_(kOutBufSize, '\0') {
  st_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  // A constructor cannot return an error, so a null st_ is left for Run to report on the first
  // Write or Close.
  if (!st_) return;
  const int quality = std::clamp(opts.quality, BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY);
  const int lgwin = std::clamp(opts.window_bits, BROTLI_MIN_WINDOW_BITS, kMaxWindowBits);
  BrotliEncoderSetParameter(st_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
  BrotliEncoderSetParameter(st_, BROTLI_PARAM_LGWIN, static_cast<uint32_t>(lgwin));
  const int lgblock = std::clamp(opts.block_bits, BROTLI_MIN_INPUT_BLOCK_BITS, BROTLI_MAX_INPUT_BLOCK_BITS);
  BrotliEncoderSetParameter(st_, BROTLI_PARAM_LGBLOCK, static_cast<uint32_t>(lgblock));
  if (opts.size_hint > 0) {
    // Capped at UINT32_MAX >> 2, which is 1073741823, so a larger hint is lowered to that instead
    // of wrapping in the 32-bit cast.
    const int64_t hint = std::min<int64_t>(opts.size_hint, std::numeric_limits<uint32_t>::max() >> 2);
    BrotliEncoderSetParameter(st_, BROTLI_PARAM_SIZE_HINT, static_cast<uint32_t>(hint));
  }
}

CompressingWriter::~CompressingWriter() {
  if (st_) BrotliEncoderDestroyInstance(st_);
}

errors::Result<size_t> CompressingWriter::Write(std::string_view data) {
  if (closed_) return errors::Fail(errors::New("brotli: write after close"));
  TRY(Run(BROTLI_OPERATION_PROCESS, data));
  bytes_in_ += static_cast<int64_t>(data.size());
  return data.size();
}

errors::Result<void> CompressingWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  return Run(BROTLI_OPERATION_FINISH, {});
}

errors::Result<void> CompressingWriter::Run(int op_value, std::string_view data) {
  if (!st_) return errors::Fail(errors::New("brotli: cannot create encoder"));
  const auto op = static_cast<BrotliEncoderOperation>(op_value);
  size_t avail_in = data.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
  for (;;) {
    size_t avail_out = buf_.size();
    auto* next_out = reinterpret_cast<uint8_t*>(buf_.data());
    // Each pass offers the whole of buf_ again, while next_in and avail_in carry over, so the
    // encoder resumes where it stopped reading.
    if (!BrotliEncoderCompressStream(st_, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) {
      return errors::Fail(errors::New("brotli: compression failed"));
    }
    const size_t produced = buf_.size() - avail_out;
    if (produced > 0) {
      TRY(out_->Write(std::string_view(buf_.data(), produced)));
      bytes_out_ += static_cast<int64_t>(produced);
    }
    // Consumed input is not enough to stop, since the encoder may still hold output: 600 KiB
    // pending takes passes of 256, 256 and 88 KiB.
    const bool done = op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(st_) : avail_in == 0;
    if (done && !BrotliEncoderHasMoreOutput(st_)) return {};
  }
}

errors::Result<int64_t> CompressedSize(std::string_view data, int quality, int window_bits) {
  io::CountingWriter sink;
  WriterOptions opts;
  opts.quality = quality;
  opts.window_bits = window_bits;
  opts.size_hint = static_cast<int64_t>(data.size());
  CompressingWriter w(&sink, opts);
  TRY(w.Write(data));
  TRY(w.Close());
  return sink.Count();
}

}  // namespace brotli
