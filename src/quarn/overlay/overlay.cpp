/*
 * Encodes a new file as its differences from the old one, and replays such an overlay onto the old
 * file in place. The writer gathers input into blocks, compares each with the old bytes at the
 * same position, and emits SKIP for long equal runs and FRESH for the rest. Patch turns SKIP into
 * a seek and FRESH into a write, until the end marker that Finalize writes. Ops carry no
 * positions, so their order and lengths alone keep the two sides aligned.
 */
#include "quarn/overlay/overlay.h"

#include <algorithm>
#include <cstring>

#include "quarn/pwr/layout.h"
#include "quarn/wire/wire.h"
#include "strfmt/strfmt.h"

namespace overlay {
namespace {

// Counts what reaches the output, starting from the overlay offset we resume at.
class CountingWriter final : public wire::Writer {
 public:
  CountingWriter(wire::Writer* w, int64_t start) : w_(w), count_(start) {}
  errors::Result<size_t> Write(std::string_view data) override {
    auto n = w_->Write(data);
    // A failed write adds nothing, so the count covers only output that was accepted.
    if (n) count_ += static_cast<int64_t>(*n);
    return n;
  }
  int64_t Count() const { return count_; }

 private:
  wire::Writer* w_;
  int64_t count_;
};

// Length of the common prefix of a and b, both n bytes long.
size_t EqualPrefix(const char* a, const char* b, size_t n) {
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    // Copying through memcpy allows unaligned addresses, which occur because comparisons restart
    // at arbitrary offsets.
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    // The lowest set bit of the XOR lies in the first differing byte on a little-endian machine.
    // If bytes 0 and 1 match and byte 2 differs, the bit index is 16 to 23, and shifting by 3
    // gives 2.
    if (x != y) return i + (__builtin_ctzll(x ^ y) >> 3);
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

class Writer final : public OverlayWriter {
 public:
  Writer(wire::Reader* old_reader, int64_t read_offset, wire::Writer* output, int64_t overlay_offset,
         const pwr::ProgressConsumer* consumer, bool trace)
      : cw_(output, overlay_offset),
        r_(old_reader),
        read_offset_(read_offset),
        bw_(new char[kBufferSize]),
        rbuf_(new char[kBufferSize]),
        wctx_(&cw_),
        consumer_(consumer),
        trace_(trace) {}

  errors::Result<void> Start(bool fresh_file) {
    // A resumed overlay already begins with the prelude; a second one in the middle would be read
    // as an op.
    if (!fresh_file) return {};
    if (auto ok = pwr::WriteOverlayPrelude(wctx_); !ok) {
      return errors::Fail(errors::Wrap("writing overlay header", ok.error()));
    }
    return {};
  }

  // Success means the bytes were accepted, not that their ops are out: up to a block less one byte
  // can stay buffered. With nothing buffered, a piece of kBufferSize + 10 bytes is compared as one
  // full block straight from the caller's memory, and 10 bytes are kept.
  errors::Result<size_t> Write(std::string_view p) override {
    // After a failure the old reader and the emitted ops may no longer agree, so every later call
    // returns the first error.
    if (err_) return errors::Fail(*err_);
    const size_t total = p.size();
    while (!p.empty()) {
      if (buffered_ == 0 && p.size() >= kBufferSize) {
        // Nothing buffered: large writes go straight to the comparison.
        if (auto ok = Process(p.substr(0, kBufferSize)); !ok) return Sticky(ok.error());
        p.remove_prefix(kBufferSize);
        continue;
      }
      size_t n = std::min(kBufferSize - buffered_, p.size());
      std::memcpy(bw_.get() + buffered_, p.data(), n);
      buffered_ += n;
      p.remove_prefix(n);
      if (buffered_ == kBufferSize) {
        buffered_ = 0;
        if (auto ok = Process(std::string_view(bw_.get(), kBufferSize)); !ok) return Sticky(ok.error());
      }
    }
    return total;
  }

  // Compares the partial block, after which ReadOffset covers everything written so far. Equal
  // runs are not joined across blocks, so flushing often can split a long run into pieces too
  // short to skip.
  errors::Result<void> Flush() override {
    if (err_) return errors::Fail(*err_);
    if (buffered_ == 0) return {};
    size_t n = buffered_;
    buffered_ = 0;
    if (auto ok = Process(std::string_view(bw_.get(), n)); !ok) return Sticky(ok.error());
    return {};
  }

  errors::Result<void> Finalize() override {
    if (auto ok = Flush(); !ok) return ok;
    pwr::Debug(consumer_, strfmt::Sprintf("writing HEY_YOU_DID_IT at ReadOffset %d, OverlayOffset %d", read_offset_,
                                          cw_.Count()));
    // The marker is the only successful end for Patch, so an overlay without it is incomplete, and
    // anything written after it would not be read.
    op_.Reset();
    op_.type = OverlayOp::Type::HEY_YOU_DID_IT;
    if (auto ok = wctx_.WriteMessage(op_); !ok) return Sticky(ok.error());
    return {};
  }

  // Both offsets leave out bytes still buffered, so call Flush before recording them as a resume
  // point.
  int64_t ReadOffset() const override { return read_offset_; }
  int64_t OverlayOffset() const override { return cw_.Count(); }

 private:
  std::unexpected<errors::Error> Sticky(const errors::Error& e) {
    err_ = e;
    return errors::Fail(e);
  }

  // One piece of at most kBufferSize bytes, compared in lockstep with the old file.
  errors::Result<void> Process(std::string_view piece) {
    const size_t n = piece.size();
    if (trace_) pwr::Debug(consumer_, strfmt::Sprintf("toProcessLen = %d", n));
    // Fill as much of the comparison buffer as the old file has: a short read that is
    // not the end would shift every later comparison.
    size_t m = 0;
    while (m < n) {
      auto got = r_->Read(std::span<char>(rbuf_.get() + m, n - m));
      if (!got) {
        // The old file ending is normal: m then stays below n, and the bytes past it are sent as
        // FRESH.
        if (errors::Is(got.error(), wire::ErrEOF())) break;
        return errors::Fail(errors::Wrap("reading old file", got.error()));
      }
      m += *got;
    }
    const char* nw = piece.data();
    const char* old = rbuf_.get();
    int64_t run = 0;
    size_t emitted = 0;
    size_t i = 0;
    // Here everything before emitted has gone out, and run counts the equal bytes that end just
    // before i.
    while (i < m) {
      size_t eq = EqualPrefix(nw + i, old + i, m - i);
      run += static_cast<int64_t>(eq);
      i += eq;
      if (i == m) break;
      // A run at or below the threshold is not emitted here; it stays pending and travels inside
      // the next FRESH, sparing an extra op.
      if (run > kSkipThreshold) {
        if (auto ok = EmitUpTo(nw, i, run, emitted); !ok) return ok;
      }
      run = 0;
      // Steps over the differing byte, which also stays pending for the next FRESH.
      ++i;
    }
    if (run > kSkipThreshold) {
      if (auto ok = EmitUpTo(nw, m, run, emitted); !ok) return ok;
    }
    // Sends what is still pending within the old file's reach, including a closing run too short
    // to skip.
    if (emitted < m) {
      if (auto ok = Fresh(std::string_view(nw + emitted, m - emitted)); !ok) return ok;
    }
    if (m < n) {
      if (auto ok = Fresh(std::string_view(nw + m, n - m)); !ok) return ok;
    }
    return {};
  }

  // Sends the pending bytes before the run, then the run as a SKIP. With a = 100, run = 60 and
  // emitted = 10, bytes 10 to 39 go out as FRESH, 60 are skipped and emitted becomes 100. The run
  // cannot reach back before emitted, because counting restarts after each emit.
  errors::Result<void> EmitUpTo(const char* nw, size_t a, int64_t run, size_t& emitted) {
    size_t start = a - static_cast<size_t>(run);
    if (start > emitted) {
      if (auto ok = Fresh(std::string_view(nw + emitted, start - emitted)); !ok) return ok;
    }
    if (auto ok = Skip(run); !ok) return ok;
    emitted = a;
    return {};
  }

  errors::Result<void> Fresh(std::string_view data) {
    if (trace_) pwr::Debug(consumer_, strfmt::Sprintf("fresh(%d)", data.size()));
    // One op object serves all messages, so it is reset to keep the previous op's data or length
    // out of this one.
    op_.Reset();
    op_.type = OverlayOp::Type::FRESH;
    op_.data.assign(data);
    if (auto ok = wctx_.WriteMessage(op_); !ok) return errors::Fail(errors::Wrap("writing overlay op", ok.error()));
    // Fresh bytes replace old ones at the same position, so they advance the offset just as
    // skipped bytes do.
    read_offset_ += static_cast<int64_t>(data.size());
    return {};
  }

  errors::Result<void> Skip(int64_t len) {
    if (trace_) pwr::Debug(consumer_, strfmt::Sprintf("skip(%d)", len));
    op_.Reset();
    op_.type = OverlayOp::Type::SKIP;
    op_.len = len;
    if (auto ok = wctx_.WriteMessage(op_); !ok) return errors::Fail(errors::Wrap("writing overlay op", ok.error()));
    read_offset_ += len;
    return {};
  }

  CountingWriter cw_;
  wire::Reader* r_;
  int64_t read_offset_;
  std::unique_ptr<char[]> bw_;
  size_t buffered_ = 0;
  std::unique_ptr<char[]> rbuf_;
  // Holds the address of cw_, so the writer must not be moved once built; NewOverlayWriter keeps
  // it on the heap.
  wire::WriteContext wctx_;
  OverlayOp op_;
  const pwr::ProgressConsumer* consumer_;
  bool trace_;
  std::optional<errors::Error> err_;
};

}  // namespace

// The old reader must already stand at read_offset, because nothing here seeks it. Reader, output
// and consumer are borrowed and must outlive the writer.
errors::Result<std::unique_ptr<OverlayWriter>> NewOverlayWriter(wire::Reader* old_reader, int64_t read_offset,
                                                                wire::Writer* output, int64_t overlay_offset,
                                                                const pwr::ProgressConsumer* consumer, bool trace) {
  auto w = std::make_unique<Writer>(old_reader, read_offset, output, overlay_offset, consumer, trace);
  if (auto ok = w->Start(overlay_offset == 0); !ok) return errors::Fail(ok.error());
  return std::unique_ptr<OverlayWriter>(std::move(w));
}

// The target and its seeker must share one position, since a skip moves the seeker and the next
// write has to land there. Skipped bytes keep their old content. The target's length is not cut
// here, so a shorter new file leaves the old tail in place.
errors::Result<void> OverlayPatchContext::Patch(wire::ByteSource& source, wire::Writer& target,
                                                velm::Seeker& target_seeker) {
  wire::ReadContext rctx(&source);
  if (auto ok = rctx.ExpectMagic(pwr::OverlayMagic); !ok) {
    return errors::Fail(errors::Wrap("reading overlay magic", ok.error()));
  }
  OverlayOp op;
  for (;;) {
    if (auto ok = rctx.ReadMessage(op); !ok) return errors::Fail(errors::Wrap("reading overlay op", ok.error()));
    switch (op.type) {
      case OverlayOp::Type::SKIP: {
        // A negative length would move backwards over bytes already patched.
        if (op.len < 0) {
          return errors::Fail(errors::New(strfmt::Sprintf("invalid overlay skip of %d bytes", op.len)));
        }
        if (op.len == 0) break;
        if (auto ok = target_seeker.Seek(op.len, velm::Whence::Current); !ok) {
          return errors::Fail(errors::Wrap("skipping in overlay target", ok.error()));
        }
        break;
      }
      case OverlayOp::Type::FRESH: {
        if (op.data.empty()) break;
        if (auto ok = target.Write(op.data); !ok) return errors::Fail(errors::Wrap("writing overlay data", ok.error()));
        break;
      }
      case OverlayOp::Type::HEY_YOU_DID_IT:
        return {};
      default:
        break;
    }
  }
}

}  // namespace overlay
