// Framed message streams: a 4-byte little-endian magic, then messages each prefixed
// with their length as a varint.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/io/source.h"
#include "engine/velm/protowire/protowire.h"

namespace wire {

// No frame may be longer than this. A length prefix is attacker-controlled and sizes
// the message buffer, so anything larger is refused before allocating.
inline constexpr uint64_t kMaxFrameLength = 64ull << 20;
inline constexpr size_t kInitialBufferSize = 32 * 1024;

// "wrong magic (invalid input file)"
const errors::Error& ErrWrongMagic();

template <class M>
concept EncodableMessage = requires(const M& m, std::string& out) {
  m.Encode(out);
};

// What a reader of framed messages needs to continue later: a frame boundary of the
// stream and the checkpoint of the source beneath it (at or before that boundary).
struct MessageReaderCheckpoint {
  int64_t offset = 0;
  std::optional<io::ByteSourceCheckpoint> source_checkpoint;
};

class ReadContext {
 public:
  // Reads `source`, which must outlive the context.
  explicit ReadContext(io::ByteSource* source);
  // Reads a source the context owns (the decompressed remainder of a file).
  explicit ReadContext(std::unique_ptr<io::ByteSource> source);
  ~ReadContext();
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;

  io::ByteSource* GetSource() const { return source_; }
  // Bytes consumed through this context since the source's position 0.
  int64_t Offset() const { return offset_; }
  size_t BufferCapacity() const { return cap_; }

  errors::Result<void> ExpectMagic(int32_t magic);

  // The next frame's bytes; the view stays valid until the next read. The cause is
  // ErrEOF exactly when the stream ended cleanly at a frame boundary.
  errors::Result<std::string_view> ReadFrame();

  // Reads the next frame into `m`, which is reset first (protowire::Decode).
  template <protowire::Message M>
  errors::Result<void> ReadMessage(M& m) {
    auto frame = TRY(ReadFrame());
    if (auto ok = protowire::Decode(m, frame); !ok) return errors::Fail(DecodeError(frame.size(), ok.error()));
    return {};
  }

  void WantSave();
  // A checkpoint at the current frame boundary, once the source has delivered one.
  std::optional<MessageReaderCheckpoint> PopCheckpoint();
  // Continues at `checkpoint`, or at the very start when it is null.
  errors::Result<void> Resume(const MessageReaderCheckpoint* checkpoint);

 private:
  enum class SaveState { None = 0, Requested = 1, Available = 2 };

  void Install();
  errors::Result<void> ReadExactly(char* dst, size_t n);
  errors::Error DecodeError(size_t size, const errors::Error& cause) const;

  std::unique_ptr<io::ByteSource> owned_;
  io::ByteSource* source_;
  int64_t offset_ = 0;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  SaveState save_state_ = SaveState::None;
  std::optional<io::ByteSourceCheckpoint> source_checkpoint_;
};

class WriteContext {
 public:
  // Writes to `writer`, which must outlive the context.
  explicit WriteContext(io::Writer* writer) : writer_(writer) {}

  io::Writer* GetWriter() const { return writer_; }
  errors::Result<void> WriteMagic(int32_t magic);

  template <EncodableMessage M>
  errors::Result<void> WriteMessage(const M& m) {
    scratch_.clear();
    m.Encode(scratch_);
    return WriteFrame(scratch_);
  }
  // Writes the length prefix and then `encoded`, as two writes.
  errors::Result<void> WriteFrame(std::string_view encoded);
  // Closes the writer when it is a Closer; otherwise nothing.
  errors::Result<void> Close();

 private:
  io::Writer* writer_;
  std::string scratch_;
};

}  // namespace wire
