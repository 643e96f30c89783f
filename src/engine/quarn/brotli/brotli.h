// A brotli (RFC 7932) decompressing byte source with checkpoints, and its registration
// as the engine's BROTLI decompressor.
//
// libbrotli cannot serialise its decoder state, so a checkpoint is a restart point: it
// records only the decompressed offset, and resuming at it decompresses the stream again
// from its start, discarding everything before that offset. Taking a checkpoint is free
// and can happen at any byte; resuming at offset N costs the time to decompress N bytes
// (roughly a second per few hundred MiB), which a resume that happens once per
// interrupted patch can afford. Correctness does not depend on where checkpoints fall.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/errors/errors.h"
#include "base/io/source.h"

struct BrotliDecoderStateStruct;

namespace brotli {

// Decompression runs on a thread of its own, a few blocks ahead of the reader: the reader
// (the patcher) then works while the next bytes are being decoded. Everything the reader
// sees, checkpoints and errors included, is as if it decoded each byte itself.
class DecompressingSource final : public io::ByteSource {
 public:
  // Takes over `compressed` and reads nothing until the first Resume or read.
  explicit DecompressingSource(std::unique_ptr<io::ByteSource> compressed);
  ~DecompressingSource() override;
  DecompressingSource(const DecompressingSource&) = delete;
  DecompressingSource& operator=(const DecompressingSource&) = delete;

  errors::Result<int64_t> Resume(const io::ByteSourceCheckpoint* checkpoint) override;
  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Result<uint8_t> ReadByte() override;
  // The checkpoint is handed over at the start of the next read, at the position
  // reached by then.
  void WantSave() override { want_save_ = true; }
  void SetSourceSaveConsumer(io::SourceSaveConsumer consumer) override { consumer_ = std::move(consumer); }
  // Progress through the compressed bytes read so far (by the decoding thread).
  double Progress() const override { return progress_.load(std::memory_order_relaxed); }

  // Decompressed bytes handed out so far.
  int64_t Offset() const { return pos_; }

 private:
  // One decoded block on its way to the reader; a block without bytes ends the stream
  // with `end` (ErrEOF, or what went wrong).
  struct Block {
    std::unique_ptr<char[]> bytes = nullptr;
    size_t len = 0;
    std::optional<errors::Error> end = std::nullopt;
  };

  // The decoding thread's side.
  errors::Result<void> Restart();
  errors::Result<size_t> Decompress(char* dst, size_t cap);
  errors::Result<void> CheckTrailing();
  void Decode();
  bool Put(Block b);

  // The reader's side.
  void Start();
  void Stop();
  errors::Result<void> Next();
  void Deliver();

  static constexpr size_t kInBufSize = 64 * 1024;
  static constexpr size_t kBlockSize = 256 * 1024;
  // Blocks decoded ahead of the reader: a megabyte at most.
  static constexpr size_t kAhead = 4;

  std::unique_ptr<io::ByteSource> compressed_;
  BrotliDecoderStateStruct* decoder_ = nullptr;
  std::unique_ptr<uint8_t[]> in_buf_;
  const uint8_t* next_in_ = nullptr;
  size_t avail_in_ = 0;
  bool finished_ = false;  // the decoder reached the end of the stream
  std::atomic<double> progress_ = 0;

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> ready_;
  std::vector<std::unique_ptr<char[]>> spare_;
  bool stopping_ = false;

  bool started_ = false;
  Block current_;
  size_t out_pos_ = 0;
  // Once the stream has ended (or failed), every later read gets this.
  std::optional<errors::Error> ended_;

  int64_t pos_ = 0;
  bool want_save_ = false;
  io::SourceSaveConsumer consumer_;
};

// Checkpoint data of this source (exposed for tests).
std::string EncodeCheckpointData(int64_t offset);
errors::Result<int64_t> DecodeCheckpointData(std::string_view data);

// Registers the BROTLI decompressor with the engine. Call once at start-up, before the
// first patch or signature is read; later calls do nothing. (A static initialiser in a
// static library is dropped by the linker unless something references it, so the
// registration is an explicit call.)
void Register();

}  // namespace brotli
