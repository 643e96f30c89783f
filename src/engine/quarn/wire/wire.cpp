/*
 * Reads and writes a stream of a four-byte little-endian magic number and messages that each
 * follow their varint length. ReadContext counts the bytes it consumes in offset_ and reads frame
 * bodies into one buffer that it reuses. For a checkpoint, WantSave asks the source, the source's
 * callback stores its state, and PopCheckpoint pairs that state with offset_; Resume later rewinds
 * the source and skips forward to that offset. WriteContext produces the same layout.
 */
#include "engine/quarn/wire/wire.h"

#include <bit>
#include <cstring>

#include "base/errors/format.h"

namespace wire {

const errors::Error& ErrWrongMagic() {
  static const errors::Error e = errors::New("wrong magic (invalid input file)");
  return e;
}

// ---- ReadContext ----

ReadContext::ReadContext(io::ByteSource* source) : source_(source) { Install(); }

// The parameter is empty after the move, so the raw pointer comes from owned_, which must
// therefore be declared before source_.
ReadContext::ReadContext(std::unique_ptr<io::ByteSource> source) : owned_(std::move(source)), source_(owned_.get()) {
  Install();
}

// The callback captures `this`, so the context has to stay at one address for as long as it is
// installed.
void ReadContext::Install() {
  buf_ = std::make_unique_for_overwrite<char[]>(kInitialBufferSize);
  cap_ = kInitialBufferSize;
  source_->SetSourceSaveConsumer([this](const io::ByteSourceCheckpoint& c) {
    source_checkpoint_ = c;
    save_state_ = SaveState::Available;
  });
}

ReadContext::~ReadContext() {
  // The source may outlive us; it must not call back into a dead context.
  if (source_) source_->SetSourceSaveConsumer(nullptr);
}

// Short reads are joined until `n` bytes are in. The caller already knows that these bytes are
// due, so an end of input here is always reported as unexpected; n = 0 succeeds without a read.
errors::Result<void> ReadContext::ReadExactly(char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = source_->Read(std::span<char>(dst + got, n - got));
    if (!r) {
      if (errors::Is(r.error(), io::ErrEOF())) return errors::Fail(io::ErrUnexpectedEOF());
      return errors::Fail(r.error());
    }
    got += *r;
    offset_ += static_cast<int64_t>(*r);
  }
  return {};
}

errors::Result<void> ReadContext::ExpectMagic(int32_t magic) {
  char b[4];
  size_t got = 0;
  while (got < 4) {
    auto r = source_->Read(std::span<char>(b + got, 4 - got));
    if (!r) {
      // An end before the first byte stays a plain EOF, so an empty input can be told from one cut
      // off after one to three bytes.
      const errors::Error cause = got > 0 && errors::Is(r.error(), io::ErrEOF()) ? io::ErrUnexpectedEOF() : r.error();
      return errors::Fail(errors::Wrap("reading magic", cause));
    }
    got += *r;
    offset_ += static_cast<int64_t>(*r);
  }
  // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended over the others.
  // Bytes 01 02 03 04 give 0x04030201.
  uint32_t v =
      static_cast<uint32_t>(static_cast<uint8_t>(b[0])) | static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 8 |
      static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
  if (static_cast<int32_t>(v) != magic) return errors::Fail(ErrWrongMagic());
  return {};
}

// The returned view points into buf_ and holds only until the next ReadFrame or Resume, which may
// overwrite or replace the buffer. A plain EOF before the first length byte marks an end between
// messages.
errors::Result<std::string_view> ReadContext::ReadFrame() {
  uint64_t len = 0;
  for (int i = 0;; ++i) {
    auto b = source_->ReadByte();
    if (!b) {
      if (i > 0 && errors::Is(b.error(), io::ErrEOF())) {
        return errors::Fail(errors::Wrap("reading message length", io::ErrUnexpectedEOF()));
      }
      return errors::Fail(errors::Wrap("reading message length", b.error()));
    }
    ++offset_;
    // Nine bytes have filled 63 bits, so the tenth has room for just one more; a larger value, or
    // a continuation bit, is refused.
    if (i == 9 && *b > 1) {
      return errors::Fail(errors::New("reading message length: varint overflows a 64-bit integer"));
    }
    // Seven bits per byte, lowest first: AC 02 gives 0x2c + (2 << 7) = 300.
    len |= static_cast<uint64_t>(*b & 0x7f) << (7 * i);
    if (*b < 0x80) break;  // the check above stops the loop at the tenth byte
  }
  // Checked before the buffer grows, so a corrupt length cannot cause a huge allocation.
  if (len > kMaxFrameLength) {
    return errors::Fail(errors::Errorf("message length %d exceeds the limit of %d bytes", len, kMaxFrameLength));
  }
  size_t n = static_cast<size_t>(len);
  if (n > cap_) {
    // Rounding up to a power of two, 5000 to 8192 for example, spares a new allocation for each
    // slightly larger message. The old contents are not copied.
    size_t grown = std::bit_ceil(n);
    buf_ = std::make_unique_for_overwrite<char[]>(grown);
    cap_ = grown;
  }
  TRY(ReadExactly(buf_.get(), n), strfmt::Sprintf("reading message of %d bytes", n));
  return std::string_view(buf_.get(), n);
}

// Expects to be called before anything more is read: offset_ is then the end of the failed
// message, whose body starts `size` bytes earlier.
errors::Error ReadContext::DecodeError(size_t size, const errors::Error& cause) const {
  return errors::Wrap(strfmt::Sprintf("decoding message of %d bytes ending at offset %d", size, offset_), cause);
}

void ReadContext::WantSave() {
  if (save_state_ != SaveState::None) return;
  // Mark the request before asking: a source that can checkpoint anywhere delivers
  // from inside WantSave, and that delivery must not be overwritten.
  save_state_ = SaveState::Requested;
  source_->WantSave();
}

// The offset is the one at this call, not at the moment the source saved, so it can lie beyond the
// source's own position. Taking the checkpoint returns the state to None, which lets WantSave ask
// again.
std::optional<MessageReaderCheckpoint> ReadContext::PopCheckpoint() {
  if (save_state_ != SaveState::Available) return std::nullopt;
  MessageReaderCheckpoint c{offset_, std::move(source_checkpoint_)};
  source_checkpoint_.reset();
  save_state_ = SaveState::None;
  return c;
}

// Drops any pending save first. A null checkpoint means starting over, and the source must then
// report position 0.
errors::Result<void> ReadContext::Resume(const MessageReaderCheckpoint* checkpoint) {
  save_state_ = SaveState::None;
  source_checkpoint_.reset();
  if (!checkpoint) {
    auto n = TRY(source_->Resume(nullptr));
    if (n != 0) return errors::Fail(errors::Errorf("ReadContext: expected source to resume at 0 but got %d", n));
    offset_ = 0;
    return {};
  }
  if (!checkpoint->source_checkpoint) return errors::Fail(errors::New("wire.ReadContext: missing sourceCheckpoint"));
  auto n = TRY(source_->Resume(&*checkpoint->source_checkpoint));
  if (n > checkpoint->offset) {
    return errors::Fail(errors::Errorf(
        "wire.ReadContext: source (%d) resumed after our offset (%d), can't recover from that", n, checkpoint->offset));
  }
  // The source may restart earlier than asked: at 4096 for an offset of 5000, 904 bytes are read
  // and discarded. They go through buf_ in pieces of at most cap_ bytes.
  int64_t left = checkpoint->offset - n;
  while (left > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(cap_)));
    auto r = source_->Read(std::span<char>(buf_.get(), chunk));
    if (!r) {
      const errors::Error cause = errors::Is(r.error(), io::ErrEOF()) ? io::ErrUnexpectedEOF() : r.error();
      return errors::Fail(errors::Wrap("skipping to checkpoint", cause));
    }
    left -= static_cast<int64_t>(*r);
  }
  offset_ = checkpoint->offset;
  return {};
}

// ---- WriteContext ----

errors::Result<void> WriteContext::WriteMagic(int32_t magic) {
  uint32_t v = static_cast<uint32_t>(magic);
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  TRY(writer_->Write(std::string_view(b, 4)), "writing magic");
  return {};
}

errors::Result<void> WriteContext::WriteFrame(std::string_view encoded) {
  // An 8-byte length buffer: lengths stay below 2^56.
  char buf[8];
  uint64_t v = encoded.size();
  if (v >= (uint64_t{1} << 56)) return errors::Fail(errors::Errorf("message of %d bytes is too long to frame", v));
  size_t n = 0;
  // The high bit marks that more bytes follow: 300 is written as AC 02. Below 2^56, eight groups
  // of seven bits are enough, so `buf` cannot overrun.
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  TRY(writer_->Write(std::string_view(buf, n)), "writing message length");
  TRY(writer_->Write(encoded), "writing message");
  return {};
}

// A writer that is not an io::Closer has nothing to close, and that counts as success.
errors::Result<void> WriteContext::Close() {
  if (auto* c = dynamic_cast<io::Closer*>(writer_)) return c->Close();
  return {};
}

}  // namespace wire
