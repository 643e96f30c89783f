#include "engine/quarn/bsdiff/bsdiff.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/strfmt/strfmt.h"

namespace bsdiff {

namespace {

// dst[i] += add[i], wrapping, sixteen bytes at a time: every byte of a bsdiff file passes
// through here, and a byte-wise loop cost a tenth of a game update's patching.
void AddBytes(char* dst, const char* add, size_t n) {
  using Bytes16 = unsigned char __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Bytes16 d, a;
    std::memcpy(&d, dst + i, 16);
    std::memcpy(&a, add + i, 16);
    d += a;
    std::memcpy(dst + i, &d, 16);
  }
  for (; i < n; ++i)
    dst[i] = static_cast<char>(static_cast<unsigned char>(dst[i]) + static_cast<unsigned char>(add[i]));
}

// How many bytes of `p` from `at` are zero, up to `end`.
size_t ZerosAt(const char* p, size_t at, size_t end) {
  size_t i = at;
  for (; i + 8 <= end; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != 0) break;
  }
  while (i < end && p[i] == 0) ++i;
  return i - at;
}

// Where the first run of at least kDirectCopyMin zeros in p[from, end) starts; `end` when
// there is none. Such a run covers a whole 16 KiB step of the grid from `from`, so the
// search looks at one step after another and leaves each at its first non-zero word.
size_t NextZeroRun(const char* p, size_t from, size_t end) {
  constexpr size_t kStep = 16 * 1024;
  static_assert(kDirectCopyMin >= 2 * kStep);
  for (size_t step = from; step + kStep <= end; step += kStep) {
    if (ZerosAt(p, step, step + kStep) < kStep) continue;
    size_t start = step;
    while (start > from && p[start - 1] == 0) --start;
    if (ZerosAt(p, start, end) >= kDirectCopyMin) return start;
  }
  return end;
}

}  // namespace

errors::Result<size_t> AdderReader::Read(std::span<char> p) {
  size_t left = buffer_.size() - offset_;
  if (left == 0) return errors::Fail(io::ErrEOF());
  if (p.size() > left) p = p.first(left);
  auto n = reader_->Read(p);
  if (!n) return n;
  AddBytes(p.data(), buffer_.data() + offset_, *n);
  offset_ += *n;
  return n;
}

errors::Result<IndividualPatchContext> PatchContext::NewIndividualPatchContext(io::ReadSeeker* old_file,
                                                                               int64_t old_offset, io::Writer* out) {
  if (!buffer_) buffer_.reset(new char[kCopyBufferSize]);
  if (!lf_) {
    auto lf = TRY(lrufile::New(kCacheChunkSize, kCacheEntries));
    lf_ = std::move(lf);
  }
  TRY(lf_->Reset(old_file));
  return IndividualPatchContext(this, old_offset, out);
}

errors::Result<size_t> IndividualPatchContext::AddAndWrite(std::string_view add, int64_t offset) {
  lrufile::File& lf = *parent_->lf_;
  TRY(lf.Seek(offset, io::Whence::Start));
  AdderReader adder(add, &lf);
  size_t copied = 0;
  char* buf = parent_->buffer_.get();
  while (copied < add.size()) {
    auto n = adder.Read(std::span<char>(buf, std::min(kCopyBufferSize, add.size() - copied)));
    if (!n) {
      if (errors::Is(n.error(), io::ErrEOF())) break;
      return errors::Fail(n.error());
    }
    TRY(out_->Write(std::string_view(buf, *n)));
    copied += *n;
  }
  return copied;
}

errors::Result<void> IndividualPatchContext::Apply(const pwr::BsdiffControl& control) {
  // Refuses a position a hostile seek made, whether or not this control reads there.
  TRY(parent_->lf_->Seek(old_offset, io::Whence::Start));
  if (!control.add.empty()) {
    const std::string_view add = control.add;
    const size_t want = add.size();
    size_t done = 0;
    while (done < want) {
      const size_t zeros = direct_ ? ZerosAt(add.data(), done, want) : 0;
      if (zeros >= kDirectCopyMin) {
        auto n = TRY(direct_(old_offset + static_cast<int64_t>(done), static_cast<int64_t>(zeros)));
        if (n) {
          done += static_cast<size_t>(*n);
          if (static_cast<size_t>(*n) < zeros) break;  // the old file ended
          continue;
        }
      }
      // The ordinary way, up to the next stretch worth handing over (none starts inside
      // the short run of zeros at `done`).
      const size_t end = direct_ ? NextZeroRun(add.data(), done + std::max<size_t>(zeros, 1), want) : want;
      const size_t len = end - done;
      const size_t n = TRY(AddAndWrite(add.substr(done, len), old_offset + static_cast<int64_t>(done)));
      done += n;
      if (n < len) break;  // the old file ended
    }
    if (done < want) {
      return errors::Fail(
          errors::New(strfmt::Sprintf("bsdiff-add: expected to copy %d bytes but copied %d", want, done)));
    }
    old_offset += static_cast<int64_t>(want);
  }

  if (!control.copy.empty()) {
    auto w = TRY(out_->Write(control.copy));
    if (w != control.copy.size()) {
      return errors::Fail(
          errors::New(strfmt::Sprintf("bsdiff-copy: expected to copy %d bytes but copied %d", control.copy.size(), w)));
    }
  }

  // A hostile seek may overflow; wrap like two's complement and let the next Seek of
  // the cache refuse the result.
  old_offset = static_cast<int64_t>(static_cast<uint64_t>(old_offset) + static_cast<uint64_t>(control.seek));
  return {};
}

errors::Result<void> ApplyUntilEof(IndividualPatchContext& ipc, wire::ReadContext& rctx) {
  pwr::BsdiffControl ctl;
  for (;;) {
    TRY(rctx.ReadMessage(ctl), "reading bsdiff control");
    if (ctl.eof) return {};
    TRY(ipc.Apply(ctl));
  }
}

}  // namespace bsdiff
