/*
 * Writes and applies overlays, streams of ops that turn an old file into a new one in place. The
 * writer gathers incoming data into pieces and compares each with the old bytes at the same
 * position, emitting SKIP for long equal runs and FRESH with the data for the rest. The old reader
 * must therefore stand at read_offset from the start and be moved by nobody else. Finalize flushes
 * and writes the closing mark, without which Patch does not finish successfully. Patch runs over a
 * target holding the old bytes, seeking past skips and overwriting the rest.
 */
#include "engine/quarn/overlay/overlay.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/io/bufio.h"
#include "base/io/bytes.h"
#include "base/strfmt/strfmt.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/wire/wire.h"

namespace overlay {
namespace {

class Writer final : public OverlayWriter {
 public:
  Writer(io::Reader* old_reader, int64_t read_offset, io::Writer* output, int64_t overlay_offset,
         const io::ProgressConsumer* consumer, bool trace)
      : cw_(output, overlay_offset),
        r_(old_reader),
        read_offset_(read_offset),
        bw_(new char[kBufferSize]),
        rbuf_(new char[kBufferSize]),
        wctx_(&cw_),
        consumer_(consumer),
        trace_(trace) {}

  errors::Result<void> Start(bool fresh_file) {
    // A resumed overlay already begins with the prelude, so it is written only for a new one. It
    // passes through cw_ and so counts in OverlayOffset.
    if (!fresh_file) return {};
    TRY(pwr::WriteOverlayPrelude(wctx_), "writing overlay header");
    return {};
  }

  errors::Result<size_t> Write(std::string_view p) override {
    // Once err_ is set, Write, Flush, Keep and Finalize all return it, so no op can follow a
    // failed one.
    if (err_) return errors::Fail(*err_);
    const size_t total = p.size();
    while (!p.empty()) {
      if (buffered_ == 0 && p.size() >= kBufferSize) {
        // Nothing buffered: large writes go straight to the comparison.
        if (auto ok = Process(p.substr(0, kBufferSize)); !ok) return Sticky(ok.error());
        p.remove_prefix(kBufferSize);
        continue;
      }
      // With something buffered, even a large write tops up the buffer first, which keeps the
      // bytes in order.
      size_t n = std::min(kBufferSize - buffered_, p.size());
      std::memcpy(bw_.get() + buffered_, p.data(), n);
      buffered_ += n;
      p.remove_prefix(n);
      if (buffered_ == kBufferSize) {
        buffered_ = 0;
        if (auto ok = Process(std::string_view(bw_.get(), kBufferSize)); !ok) return Sticky(ok.error());
      }
    }
    // Part of this may only be buffered: ReadOffset does not include it yet, and an error in
    // comparing it comes out of a later call.
    return total;
  }

  errors::Result<void> Flush() override {
    if (err_) return errors::Fail(*err_);
    if (buffered_ == 0) return {};
    size_t n = buffered_;
    buffered_ = 0;
    if (auto ok = Process(std::string_view(bw_.get(), n)); !ok) return Sticky(ok.error());
    return {};
  }

  errors::Result<void> Keep(int64_t n) override {
    // Buffered bytes belong to the old bytes before the kept range, so they must be compared
    // before the old file is moved on.
    TRY(Flush());
    if (n <= 0) return {};
    auto* seeker = dynamic_cast<io::Seeker*>(r_);
    if (!seeker) return errors::Fail(errors::New("overlay: keeping old bytes needs a seekable old file"));
    // Keeping compares nothing: the old file is moved past the n bytes and one SKIP stands for
    // them, which keeps both sides in step.
    if (auto ok = seeker->Seek(n, io::Whence::Current); !ok) return Sticky(ok.error());
    if (auto ok = Skip(n); !ok) return Sticky(ok.error());
    return {};
  }

  errors::Result<void> Finalize() override {
    TRY(Flush());
    io::Debug(consumer_,
              strfmt::Sprintf("writing HEY_YOU_DID_IT at ReadOffset %d, OverlayOffset %d", read_offset_, cw_.Count()));
    // Comes after the flush, because Patch stops at this op and would not read data written behind
    // it.
    op_.Reset();
    op_.type = pwr::OverlayOp::Type::HEY_YOU_DID_IT;
    if (auto ok = wctx_.WriteMessage(op_); !ok) return Sticky(ok.error());
    return {};
  }

  int64_t ReadOffset() const override { return read_offset_; }
  int64_t OverlayOffset() const override { return cw_.Count(); }

 private:
  // Remembers the error and returns it as an unexpected value, which converts to the Result of
  // whichever method is failing.
  std::unexpected<errors::Error> Sticky(const errors::Error& e) {
    err_ = e;
    return errors::Fail(e);
  }

  // One piece of at most kBufferSize bytes, compared in lockstep with the old file.
  errors::Result<void> Process(std::string_view piece) {
    const size_t n = piece.size();
    if (trace_) io::Debug(consumer_, strfmt::Sprintf("toProcessLen = %d", n));
    // Fill as much of the comparison buffer as the old file has: a short read that is
    // not the end would shift every later comparison.
    size_t m = 0;
    // Only the end of the old file leaves m below n; the new bytes from m on then have nothing to
    // be compared with and go out as fresh.
    while (m < n) {
      auto got = r_->Read(std::span<char>(rbuf_.get() + m, n - m));
      if (!got) {
        if (errors::Is(got.error(), io::ErrEOF())) break;
        return errors::Fail(errors::Wrap("reading old file", got.error()));
      }
      m += *got;
    }
    const char* nw = piece.data();
    const char* old = rbuf_.get();
    size_t emitted = 0;
    size_t i = 0;
    // Take 30 bytes that differ only at byte 5, with a run of 24 above the threshold and one of 5
    // not. The first run is passed over, the search from 6 returns 6, and the run of 24 there
    // yields a FRESH of 6 bytes and a SKIP of 24.
    while (i < m) {
      // The run of equal bytes at i, skipped when long enough; then past the difference
      // that ends it, to where the next run worth skipping may begin.
      const size_t eq = io::CommonPrefix(nw + i, old + i, m - i);
      if (eq > static_cast<size_t>(kSkipThreshold)) {
        TRY(EmitUpTo(nw, i + eq, static_cast<int64_t>(eq), emitted));
      }
      i += eq;
      if (i < m) i = NextSkipCandidate(nw, old, i + 1, m);
    }
    // Short equal runs were never emitted, so they go out here, or in EmitUpTo, together with the
    // differing bytes around them. A missed skip costs overlay size, not correctness.
    if (emitted < m) {
      TRY(Fresh(std::string_view(nw + emitted, m - emitted)));
    }
    if (m < n) {
      TRY(Fresh(std::string_view(nw + m, n - m)));
    }
    return {};
  }

  // The first index at or after `from` where a run longer than kSkipThreshold may start.
  // Such a run holds a whole equal 8-byte word, so differing stretches (rewritten data,
  // where almost every byte differs) are passed a word at a time rather than a byte.
  static size_t NextSkipCandidate(const char* a, const char* b, size_t from, size_t m) {
    size_t j = from;
    for (; j + 8 <= m; j += 8) {
      uint64_t x, y;
      // Copied with memcpy because j can be any offset, not just one aligned for a uint64_t.
      std::memcpy(&x, a + j, 8);
      std::memcpy(&y, b + j, 8);
      if (x != y) continue;
      while (j > from && a[j - 1] == b[j - 1]) --j;
      return j;
    }
    // Fewer than 8 bytes are left, too few for a word; the caller goes on from j, or ends its loop
    // if j has reached m.
    return j;
  }

  errors::Result<void> EmitUpTo(const char* nw, size_t a, int64_t run, size_t& emitted) {
    // Here a is the end of the equal run. With 10 bytes emitted, a at 50 and a run of 30, bytes 10
    // to 19 go out as fresh, 30 are skipped and emitted becomes 50.
    size_t start = a - static_cast<size_t>(run);
    if (start > emitted) {
      TRY(Fresh(std::string_view(nw + emitted, start - emitted)));
    }
    TRY(Skip(run));
    emitted = a;
    return {};
  }

  errors::Result<void> Fresh(std::string_view data) {
    if (trace_) io::Debug(consumer_, strfmt::Sprintf("fresh(%d)", data.size()));
    op_.Reset();
    op_.type = pwr::OverlayOp::Type::FRESH;
    op_.data.assign(data);
    TRY(wctx_.WriteMessage(op_), "writing overlay op");
    // Moved only after the op is written, by fresh and skipped bytes alike. Bytes past the end of
    // the old file count too, so this is the position in the new data.
    read_offset_ += static_cast<int64_t>(data.size());
    return {};
  }

  errors::Result<void> Skip(int64_t len) {
    if (trace_) io::Debug(consumer_, strfmt::Sprintf("skip(%d)", len));
    op_.Reset();
    op_.type = pwr::OverlayOp::Type::SKIP;
    op_.len = len;
    TRY(wctx_.WriteMessage(op_), "writing overlay op");
    read_offset_ += len;
    return {};
  }

  io::CountingWriter cw_;  // from the overlay offset we resume at
  io::Reader* r_;
  int64_t read_offset_;
  std::unique_ptr<char[]> bw_;
  size_t buffered_ = 0;
  std::unique_ptr<char[]> rbuf_;
  wire::WriteContext wctx_;
  pwr::OverlayOp op_;
  const io::ProgressConsumer* consumer_;
  bool trace_;
  std::optional<errors::Error> err_;
};

}  // namespace

errors::Result<std::unique_ptr<OverlayWriter>> NewOverlayWriter(io::Reader* old_reader, int64_t read_offset,
                                                                io::Writer* output, int64_t overlay_offset,
                                                                const io::ProgressConsumer* consumer, bool trace) {
  auto w = std::make_unique<Writer>(old_reader, read_offset, output, overlay_offset, consumer, trace);
  // Offset 0 is what marks an overlay as new; any other value means the output already holds its
  // beginning.
  TRY(w->Start(overlay_offset == 0));
  return std::unique_ptr<OverlayWriter>(std::move(w));
}

// Both target arguments must act on one shared position, since a SKIP moves it through the seeker
// and the next FRESH writes there. The target's length is not cut here.
errors::Result<void> OverlayPatchContext::Patch(io::ByteSource& source, io::Writer& target, io::Seeker& target_seeker) {
  wire::ReadContext rctx(&source);
  TRY(rctx.ExpectMagic(pwr::OverlayMagic), "reading overlay magic");
  pwr::OverlayOp op;
  for (;;) {
    TRY(rctx.ReadMessage(op), "reading overlay op");
    switch (op.type) {
      case pwr::OverlayOp::Type::SKIP: {
        // A negative length would move the target backwards, over bytes already dealt with.
        if (op.len < 0) {
          return errors::Fail(errors::New(strfmt::Sprintf("invalid overlay skip of %d bytes", op.len)));
        }
        if (op.len == 0) break;
        TRY(target_seeker.Seek(op.len, io::Whence::Current), "skipping in overlay target");
        break;
      }
      case pwr::OverlayOp::Type::FRESH: {
        if (op.data.empty()) break;
        TRY(target.Write(op.data), "writing overlay data");
        break;
      }
      case pwr::OverlayOp::Type::HEY_YOU_DID_IT:
        return {};
      // An op of another type is passed over, and reading goes on with the next message.
      default:
        break;
    }
  }
}

}  // namespace overlay
