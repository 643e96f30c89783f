/*
 * Decompresses a brotli byte stream on a background thread and hands the result to a reader
 * through a bounded queue. The thread runs Decode, which rewinds the compressed source, fills
 * blocks through Decompress and passes them to Put; the reader's Read and ReadByte drain current_
 * and call Next for another block. mu_ guards ready_, spare_ and stopping_, the state both threads
 * touch, while the decoder and its input belong to the decoding thread as long as it runs. Resume
 * starts the thread again from the beginning and skips forward to the checkpoint.
 */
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
  // Offset 300, for example, becomes the four tag bytes followed by the varint bytes AC 02.
  protowire::AppendVarint(out, static_cast<uint64_t>(offset));
  return out;
}

errors::Result<int64_t> DecodeCheckpointData(std::string_view data) {
  if (!data.starts_with(kCheckpointTag))
    return errors::Fail(errors::New("brotli: checkpoint was not made by this source"));
  protowire::Reader r(data.substr(kCheckpointTag.size()));
  auto v = r.Varint();
  // A varint can carry 64 bits, so values from 2^63 up would turn into negative offsets; bytes
  // left after the varint are refused too.
  if (!v || !r.Done() || static_cast<int64_t>(*v) < 0) {
    return errors::Fail(errors::New("brotli: malformed checkpoint data"));
  }
  return static_cast<int64_t>(*v);
}

DecompressingSource::DecompressingSource(std::unique_ptr<io::ByteSource> compressed)
    : compressed_(std::move(compressed)) {}

DecompressingSource::~DecompressingSource() {
  // The thread uses decoder_ and compressed_, so it must be joined before either is destroyed.
  Stop();
  if (decoder_) BrotliDecoderDestroyInstance(decoder_);
}

// ---- the decoding thread

// Fresh decoder at position 0 of both streams.
errors::Result<void> DecompressingSource::Restart() {
  auto n = TRY(compressed_->Resume(nullptr), "brotli: rewinding compressed stream");
  if (n != 0) return errors::Fail(errors::Errorf("brotli: compressed stream resumed at %d, not 0", n));
  progress_ = compressed_->Progress();
  if (decoder_) BrotliDecoderDestroyInstance(decoder_);
  decoder_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder_) return errors::Fail(errors::New("brotli: cannot create decoder"));
  if (!in_buf_) in_buf_ = std::make_unique_for_overwrite<uint8_t[]>(kInBufSize);
  next_in_ = in_buf_.get();
  // With no input on hand, the first decoder call asks for more and so triggers the first read.
  avail_in_ = 0;
  finished_ = false;
  return {};
}

// Looks first at input already buffered, then probes the source for one more byte. Only ErrEOF
// from that probe counts as a proper end; other read errors are passed on.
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
  int idle = 0;
  for (;;) {
    if (finished_) return errors::Fail(io::ErrEOF());
    size_t avail_out = cap;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(dst);
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder_, &avail_in_, &next_in_, &avail_out, &next_out, nullptr);
    size_t produced = cap - avail_out;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        finished_ = true;
        // Runs before the last bytes are returned, so trailing data makes this call fail even if
        // it produced output.
        TRY(CheckTrailing());
        if (produced > 0) return produced;
        return errors::Fail(io::ErrEOF());
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        if (produced > 0) return produced;
        // A full output buffer with nothing written cannot happen with cap > 0; refuse to spin.
        if (++idle > 8) return errors::Fail(errors::New("brotli: decoder makes no progress"));
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: {
        if (produced > 0) return produced;
        // The decoder has taken in all its input by the time it asks for more, so the buffer can
        // be overwritten from the start.
        auto n = compressed_->Read(std::span<char>(reinterpret_cast<char*>(in_buf_.get()), kInBufSize));
        // Progress() may be called from the reader's thread while this one is using compressed_,
        // so the value is published through an atomic.
        progress_.store(compressed_->Progress(), std::memory_order_relaxed);
        if (!n) {
          // The decoder still wants input here, so a plain ErrEOF would pass a truncated stream
          // off as complete.
          if (errors::Is(n.error(), io::ErrEOF())) {
            return errors::Fail(
                errors::Wrap("brotli: compressed stream ends before its last block", io::ErrUnexpectedEOF()));
          }
          return errors::Fail(errors::Wrap("brotli: reading compressed stream", n.error()));
        }
        next_in_ = in_buf_.get();
        avail_in_ = *n;
        continue;
      }
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return errors::Fail(errors::Errorf("brotli: corrupt stream: %s",
                                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder_))));
    }
  }
}

// Hands a block to the reader once there is room; false when the reader has stopped.
bool DecompressingSource::Put(Block b) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopping_ || ready_.size() < kAhead; });
  if (stopping_) return false;
  ready_.push_back(std::move(b));
  cv_.notify_all();
  return true;
}

// Ends either by queueing a block that carries the end or error, or as soon as Put reports that
// the reader has stopped.
void DecompressingSource::Decode() {
  if (auto ok = Restart(); !ok) {
    (void)Put(Block{.end = ok.error()});
    return;
  }
  for (;;) {
    std::unique_ptr<char[]> bytes;
    {
      std::lock_guard lk(mu_);
      if (!spare_.empty()) {
        bytes = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!bytes) bytes = std::make_unique_for_overwrite<char[]>(kBlockSize);
    // Blocks are filled whole, so the reader takes a lock per 256 KiB, not per decoder call.
    size_t len = 0;
    std::optional<errors::Error> end;
    while (len < kBlockSize) {
      auto n = Decompress(bytes.get() + len, kBlockSize - len);
      if (!n) {
        end = n.error();
        break;
      }
      len += *n;
    }
    // Bytes decoded before an end or error go out first, in a short block. A 600 KiB stream gives
    // blocks of 256, 256 and 88 KiB, then the end block; one of exactly 512 KiB gives two full
    // blocks and the end block.
    if (len > 0 && !Put(Block{.bytes = std::move(bytes), .len = len})) return;
    if (end) {
      (void)Put(Block{.end = *end});
      return;
    }
  }
}

// ---- the reader

void DecompressingSource::Start() {
  // The old thread must be gone before the fields below are reset, and the new one is launched
  // only after that.
  Stop();
  {
    std::lock_guard lk(mu_);
    stopping_ = false;
    ready_.clear();
  }
  current_ = Block{};
  out_pos_ = 0;
  ended_.reset();
  pos_ = 0;
  started_ = true;
  thread_ = std::thread([this] { Decode(); });
}

// The thread notices stopping_ only in Put, so the join can last until it has finished filling its
// current block. A thread that has already run to its end still needs the join.
void DecompressingSource::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// The next block into current_, or the stream's end as an error.
errors::Result<void> DecompressingSource::Next() {
  // After the end block nothing more is queued, so waiting again would never return.
  if (ended_) return errors::Fail(*ended_);
  if (!started_) Start();
  std::unique_lock lk(mu_);
  // Returns the used buffer for Decode to fill again, keeping at most kAhead spares.
  if (current_.bytes && spare_.size() < kAhead) spare_.push_back(std::move(current_.bytes));
  cv_.wait(lk, [&] { return !ready_.empty(); });
  current_ = std::move(ready_.front());
  ready_.pop_front();
  out_pos_ = 0;
  cv_.notify_all();
  // An end block has len 0, so later reads find current_ used up and come back to the ended_
  // check.
  if (current_.end) {
    ended_ = current_.end;
    return errors::Fail(*ended_);
  }
  return {};
}

errors::Result<int64_t> DecompressingSource::Resume(const io::ByteSourceCheckpoint* checkpoint) {
  want_save_ = false;
  int64_t target = 0;
  if (checkpoint) {
    // The checkpoint is validated before Start, so a bad one leaves the running stream and its
    // position alone.
    auto t = TRY(DecodeCheckpointData(checkpoint->data));
    if (t != checkpoint->offset) {
      return errors::Fail(
          errors::Errorf("brotli: checkpoint data (%d) disagrees with its offset (%d)", t, checkpoint->offset));
    }
    target = t;
  }
  Start();
  // Decompress again up to the checkpoint; see the header for why.
  while (pos_ < target) {
    if (out_pos_ == current_.len) {
      if (auto ok = Next(); !ok) {
        if (errors::Is(ok.error(), io::ErrEOF())) {
          return errors::Fail(
              errors::Errorf("brotli: checkpoint at %d lies beyond the end of the stream (%d bytes)", target, pos_));
        }
        return errors::Fail(ok.error());
      }
    }
    // Skips within one block at a time. For a target of 600000 the steps are 262144, 262144 and
    // 75712, and the next read continues inside the third block.
    size_t n = static_cast<size_t>(std::min<int64_t>(target - pos_, static_cast<int64_t>(current_.len - out_pos_)));
    out_pos_ += n;
    pos_ += static_cast<int64_t>(n);
  }
  return pos_;
}

void DecompressingSource::Deliver() {
  // Cleared before the callback, so a WantSave made from within it stays pending for the next
  // read.
  want_save_ = false;
  if (consumer_) consumer_(io::ByteSourceCheckpoint{pos_, EncodeCheckpointData(pos_)});
}

errors::Result<size_t> DecompressingSource::Read(std::span<char> buf) {
  // Comes before pos_ moves, so the checkpoint covers exactly the bytes earlier reads returned.
  if (want_save_) Deliver();
  if (buf.empty()) return size_t{0};
  if (out_pos_ == current_.len) TRY(Next());
  // A read never crosses a block: asking for 100 bytes with 30 left returns 30.
  size_t n = std::min(buf.size(), current_.len - out_pos_);
  std::memcpy(buf.data(), current_.bytes.get() + out_pos_, n);
  out_pos_ += n;
  pos_ += static_cast<int64_t>(n);
  return n;
}

errors::Result<uint8_t> DecompressingSource::ReadByte() {
  if (want_save_) Deliver();
  // Blocks with bytes are queued only when len is above 0, so a successful Next guarantees a byte
  // to return.
  if (out_pos_ == current_.len) TRY(Next());
  ++pos_;
  return static_cast<uint8_t>(current_.bytes[out_pos_++]);
}

namespace {

// Holds no state of its own, so one shared instance can wrap any number of sources; each Apply
// takes over the source it is given.
class BrotliDecompressor final : public pwr::Decompressor {
 public:
  errors::Result<std::unique_ptr<io::ByteSource>> Apply(std::unique_ptr<io::ByteSource> source) override {
    return std::unique_ptr<io::ByteSource>(std::make_unique<DecompressingSource>(std::move(source)));
  }
};

}  // namespace

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    pwr::RegisterDecompressor(pwr::CompressionAlgorithm::BROTLI, std::make_shared<BrotliDecompressor>());
  });
}

}  // namespace brotli
