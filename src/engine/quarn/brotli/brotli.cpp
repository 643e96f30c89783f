#include "engine/quarn/brotli/brotli.h"

#include <brotli/decode.h>

#include <cstring>
#include <mutex>

#include "base/errors/format.h"
#include "engine/quarn/pwr/compression.h"
#include "engine/velm/protowire/protowire.h"

namespace brotli {

namespace {

constexpr std::string_view kCheckpointTag = "brz1";

}  // namespace

std::string EncodeCheckpointData(int64_t offset) {
  std::string out(kCheckpointTag);
  protowire::AppendVarint(out, static_cast<uint64_t>(offset));
  return out;
}

errors::Result<int64_t> DecodeCheckpointData(std::string_view data) {
  if (!data.starts_with(kCheckpointTag)) return errors::Fail(errors::New("brotli: checkpoint was not made by this source"));
  protowire::Reader r(data.substr(kCheckpointTag.size()));
  auto v = r.Varint();
  if (!v || !r.Done() || static_cast<int64_t>(*v) < 0) {
    return errors::Fail(errors::New("brotli: malformed checkpoint data"));
  }
  return static_cast<int64_t>(*v);
}

DecompressingSource::DecompressingSource(std::unique_ptr<io::ByteSource> compressed)
    : compressed_(std::move(compressed)) {}

DecompressingSource::~DecompressingSource() {
  if (decoder_) BrotliDecoderDestroyInstance(decoder_);
}

errors::Result<size_t> DecompressingSource::Fail(errors::Error e) {
  failed_ = e;
  return errors::Fail(std::move(e));
}

// Fresh decoder and buffers at position 0 of both streams.
errors::Result<void> DecompressingSource::Restart() {
  failed_.reset();
  auto n = compressed_->Resume(nullptr);
  if (!n) return errors::Fail(errors::Wrap("brotli: rewinding compressed stream", n.error()));
  if (*n != 0) return errors::Fail(errors::Errorf("brotli: compressed stream resumed at %d, not 0", *n));
  if (decoder_) BrotliDecoderDestroyInstance(decoder_);
  decoder_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder_) return errors::Fail(errors::New("brotli: cannot create decoder"));
  if (!in_buf_) in_buf_ = std::make_unique_for_overwrite<uint8_t[]>(kInBufSize);
  if (!out_buf_) out_buf_ = std::make_unique_for_overwrite<char[]>(kOutBufSize);
  next_in_ = in_buf_.get();
  avail_in_ = 0;
  finished_ = false;
  out_pos_ = out_len_ = 0;
  pos_ = 0;
  started_ = true;
  return {};
}

errors::Result<int64_t> DecompressingSource::Resume(const io::ByteSourceCheckpoint* checkpoint) {
  want_save_ = false;
  int64_t target = 0;
  if (checkpoint) {
    auto t = TRY(DecodeCheckpointData(checkpoint->data));
    if (t != checkpoint->offset) {
      return errors::Fail(errors::Errorf("brotli: checkpoint data (%d) disagrees with its offset (%d)", t,
                                         checkpoint->offset));
    }
    target = t;
  }
  TRY(Restart());
  // Decompress again up to the checkpoint; see the header for why.
  while (pos_ < target) {
    if (out_pos_ == out_len_) {
      if (auto ok = Refill(); !ok) {
        if (errors::Is(ok.error(), io::ErrEOF())) {
          return errors::Fail(errors::Errorf("brotli: checkpoint at %d lies beyond the end of the stream (%d bytes)",
                                             target, pos_));
        }
        return errors::Fail(ok.error());
      }
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(target - pos_, static_cast<int64_t>(out_len_ - out_pos_)));
    out_pos_ += n;
    pos_ += static_cast<int64_t>(n);
  }
  return pos_;
}

errors::Result<void> DecompressingSource::CheckTrailing() {
  if (avail_in_ > 0) {
    return errors::Fail(errors::New("brotli: trailing data after the end of the compressed stream"));
  }
  char probe;
  auto n = compressed_->Read(std::span<char>(&probe, 1));
  if (n) return errors::Fail(errors::New("brotli: trailing data after the end of the compressed stream"));
  if (!errors::Is(n.error(), io::ErrEOF())) return errors::Fail(n.error());
  return {};
}

// At least one decompressed byte into dst, or ErrEOF at the end of the stream.
errors::Result<size_t> DecompressingSource::Decompress(char* dst, size_t cap) {
  if (failed_) return errors::Fail(*failed_);
  if (!started_) {
    if (auto ok = Restart(); !ok) return Fail(ok.error());
  }
  int idle = 0;
  for (;;) {
    if (finished_) return errors::Fail(io::ErrEOF());
    size_t avail_out = cap;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(dst);
    BrotliDecoderResult r = BrotliDecoderDecompressStream(decoder_, &avail_in_, &next_in_, &avail_out, &next_out, nullptr);
    size_t produced = cap - avail_out;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        finished_ = true;
        if (auto ok = CheckTrailing(); !ok) return Fail(ok.error());
        if (produced > 0) return produced;
        return errors::Fail(io::ErrEOF());
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        if (produced > 0) return produced;
        // A full output buffer with nothing written cannot happen with cap > 0; refuse to spin.
        if (++idle > 8) return Fail(errors::New("brotli: decoder makes no progress"));
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: {
        if (produced > 0) return produced;
        auto n = compressed_->Read(std::span<char>(reinterpret_cast<char*>(in_buf_.get()), kInBufSize));
        if (!n) {
          if (errors::Is(n.error(), io::ErrEOF())) {
            return Fail(errors::Wrap("brotli: compressed stream ends before its last block", io::ErrUnexpectedEOF()));
          }
          return Fail(errors::Wrap("brotli: reading compressed stream", n.error()));
        }
        next_in_ = in_buf_.get();
        avail_in_ = *n;
        continue;
      }
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return Fail(errors::Errorf("brotli: corrupt stream: %s",
                                   BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder_))));
    }
  }
}

errors::Result<void> DecompressingSource::Refill() {
  if (!out_buf_) out_buf_ = std::make_unique_for_overwrite<char[]>(kOutBufSize);
  auto n = TRY(Decompress(out_buf_.get(), kOutBufSize));
  out_pos_ = 0;
  out_len_ = n;
  return {};
}

void DecompressingSource::Deliver() {
  want_save_ = false;
  if (consumer_) consumer_(io::ByteSourceCheckpoint{pos_, EncodeCheckpointData(pos_)});
}

errors::Result<size_t> DecompressingSource::Read(std::span<char> buf) {
  if (want_save_) Deliver();
  if (buf.empty()) return size_t{0};
  if (out_pos_ == out_len_) {
    if (buf.size() >= kOutBufSize) {
      // Large reads skip the copy through our buffer.
      auto n = TRY(Decompress(buf.data(), buf.size()));
      pos_ += static_cast<int64_t>(n);
      return n;
    }
    TRY(Refill());
  }
  size_t n = std::min(buf.size(), out_len_ - out_pos_);
  std::memcpy(buf.data(), out_buf_.get() + out_pos_, n);
  out_pos_ += n;
  pos_ += static_cast<int64_t>(n);
  return n;
}

errors::Result<uint8_t> DecompressingSource::ReadByte() {
  if (want_save_) Deliver();
  if (out_pos_ == out_len_) {
    TRY(Refill());
  }
  ++pos_;
  return static_cast<uint8_t>(out_buf_[out_pos_++]);
}

namespace {

class BrotliDecompressor final : public pwr::Decompressor {
 public:
  errors::Result<std::unique_ptr<io::ByteSource>> Apply(std::unique_ptr<io::ByteSource> source) override {
    return std::unique_ptr<io::ByteSource>(std::make_unique<DecompressingSource>(std::move(source)));
  }
};

}  // namespace

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { pwr::RegisterDecompressor(pwr::CompressionAlgorithm::BROTLI, std::make_shared<BrotliDecompressor>()); });
}

}  // namespace brotli
