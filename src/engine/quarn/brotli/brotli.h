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

#include <memory>
#include <optional>

#include "base/errors/errors.h"
#include "engine/velm/io/source.h"

struct BrotliDecoderStateStruct;

namespace brotli {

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
  // Progress through the compressed bytes.
  double Progress() const override { return compressed_->Progress(); }

  // Decompressed bytes handed out so far.
  int64_t Offset() const { return pos_; }

 private:
  errors::Result<void> Restart();
  errors::Result<size_t> Decompress(char* dst, size_t cap);
  errors::Result<void> CheckTrailing();
  errors::Result<void> Refill();
  void Deliver();
  errors::Result<size_t> Fail(errors::Error e);

  static constexpr size_t kInBufSize = 64 * 1024;
  static constexpr size_t kOutBufSize = 64 * 1024;

  std::unique_ptr<io::ByteSource> compressed_;
  BrotliDecoderStateStruct* decoder_ = nullptr;
  bool started_ = false;

  std::unique_ptr<uint8_t[]> in_buf_;
  const uint8_t* next_in_ = nullptr;
  size_t avail_in_ = 0;
  bool finished_ = false;  // the decoder reached the end of the stream
  std::optional<errors::Error> failed_;

  std::unique_ptr<char[]> out_buf_;
  size_t out_pos_ = 0;
  size_t out_len_ = 0;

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
