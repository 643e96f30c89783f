#include "engine/quarn/bsdiff/bsdiff.h"

#include <algorithm>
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
  for (; i < n; ++i) dst[i] = static_cast<char>(static_cast<unsigned char>(dst[i]) + static_cast<unsigned char>(add[i]));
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
                                                                               int64_t old_offset,
                                                                               io::Writer* out) {
  if (!buffer_) buffer_.reset(new char[kCopyBufferSize]);
  if (!lf_) {
    auto lf = TRY(lrufile::New(kCacheChunkSize, kCacheEntries));
    lf_ = std::move(lf);
  }
  TRY(lf_->Reset(old_file));
  return IndividualPatchContext(this, old_offset, out);
}

errors::Result<void> IndividualPatchContext::Apply(const pwr::BsdiffControl& control) {
  lrufile::File& lf = *parent_->lf_;
  TRY(lf.Seek(old_offset, io::Whence::Start));

  if (!control.add.empty()) {
    AdderReader adder(control.add, &lf);
    const size_t want = control.add.size();
    size_t copied = 0;
    char* buf = parent_->buffer_.get();
    while (copied < want) {
      auto n = adder.Read(std::span<char>(buf, std::min(kCopyBufferSize, want - copied)));
      if (!n) {
        if (errors::Is(n.error(), io::ErrEOF())) break;
        return errors::Fail(n.error());
      }
      TRY(out_->Write(std::string_view(buf, *n)));
      copied += *n;
    }
    if (copied < want) {
      return errors::Fail(
          errors::New(strfmt::Sprintf("bsdiff-add: expected to copy %d bytes but copied %d", want, copied)));
    }
    old_offset += static_cast<int64_t>(want);
  }

  if (!control.copy.empty()) {
    auto w = TRY(out_->Write(control.copy));
    if (w != control.copy.size()) {
      return errors::Fail(errors::New(
          strfmt::Sprintf("bsdiff-copy: expected to copy %d bytes but copied %d", control.copy.size(), w)));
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
    if (auto ok = rctx.ReadMessage(ctl); !ok) return errors::Fail(errors::Wrap("reading bsdiff control", ok.error()));
    if (ctl.eof) return {};
    TRY(ipc.Apply(ctl));
  }
}

}  // namespace bsdiff
