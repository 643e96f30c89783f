/*
 * Reads finished engine files and sums up what they hold, without applying them. Identify tells
 * the kind from the first four bytes, and each Inspect function rewinds the source itself, so they
 * need no particular call order. InspectPatch is the strictest: it walks the series in the order
 * of the new files and returns an error at the first one that does not fit. Byte totals go through
 * Add, because the sizes come from the file and need not be sensible.
 */
#include "engine/quarn/patchwriter/fileinfo.h"

#include <algorithm>

#include "base/ctx/ctx.h"
#include "base/strfmt/strfmt.h"
#include "engine/quarn/pwr/bsdiff_messages.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/pwr/overlay_messages.h"
#include "engine/quarn/validate/signature.h"
#include "engine/quarn/wire/wire.h"

namespace patchwriter {
namespace {

// Bytes a BLOCK_RANGE copies from a file of `size` bytes, as the patcher applies it.
int64_t RangeBytes(int64_t size, int64_t block_index, int64_t span) {
  const auto extent = pwr::BlockRangeExtent(size, block_index, span);
  if (!extent) return 0;
  // Cuts the range off at the end of the file. With an extent at offset 100 of length 50 and a
  // size of 120, 20 bytes are counted; a range starting past the end counts 0.
  return std::clamp<int64_t>(std::max<int64_t>(size, 0) - extent->offset, 0, extent->length);
}

// The counts add up what a hostile file declares: they stop at the int64 limits.
void Add(int64_t& sum, int64_t n) {
  // A sum can overflow only when both terms have the same sign, so the sign of n tells which limit
  // was passed.
  if (__builtin_add_overflow(sum, n, &sum)) sum = n > 0 ? INT64_MAX : INT64_MIN;
}

errors::Error At(std::string_view what, int64_t index, const errors::Error& e) {
  return errors::Wrap(strfmt::Sprintf("%s of file %d", what, index), e);
}

}  // namespace

std::string ToString(FileKind k) {
  switch (k) {
    case FileKind::Patch:
      return "patch";
    case FileKind::Signature:
      return "signature";
    case FileKind::Wounds:
      return "wounds";
    case FileKind::Overlay:
      return "overlay";
  }
  return "unknown";
}

errors::Result<FileKind> Identify(io::SeekableByteSource& source) {
  TRY(source.Resume(nullptr));
  char magic[4];
  TRY(io::ReadFull(source, magic), "reading magic");
  // Rewinds again so that the caller finds the source at its start after a successful call.
  TRY(source.Resume(nullptr));
  // The magic is little-endian: bytes 01 02 03 04 give 0x04030201. Each char passes through
  // uint8_t first, because a negative char would otherwise spread its sign bit over the higher
  // bytes.
  const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(magic[0])) |
                     static_cast<uint32_t>(static_cast<uint8_t>(magic[1])) << 8 |
                     static_cast<uint32_t>(static_cast<uint8_t>(magic[2])) << 16 |
                     static_cast<uint32_t>(static_cast<uint8_t>(magic[3])) << 24;
  switch (static_cast<int32_t>(v)) {
    case pwr::PatchMagic:
      return FileKind::Patch;
    case pwr::SignatureMagic:
      return FileKind::Signature;
    case pwr::WoundsMagic:
      return FileKind::Wounds;
    case pwr::OverlayMagic:
      return FileKind::Overlay;
    default:
      return errors::Fail(
          errors::New(strfmt::Sprintf("unknown magic 0x%08x: not a patch, signature, wounds or overlay file", v)));
  }
}

// Counts are gathered while the stream is decoded message by message, so literal data is not kept
// beyond the current operation. On failure the partly filled info is dropped and only the error is
// returned.
errors::Result<PatchInfo> InspectPatch(io::SeekableByteSource& source) {
  PatchInfo info;
  TRY(source.Resume(nullptr));
  auto rctx = TRY(pwr::OpenPatchStream(source, info.header));
  auto& r = *rctx;
  TRY(r.ReadMessage(info.target), "reading target container");
  TRY(r.ReadMessage(info.source), "reading source container");

  auto& s = info.series;
  pwr::SyncHeader header;
  pwr::SyncOp op;
  pwr::BsdiffHeader bh;
  pwr::BsdiffControl ctl;
  const auto& tfiles = info.target.files;
  for (int64_t i = 0; i < static_cast<int64_t>(info.source.files.size()); ++i) {
    const int64_t size = info.source.files[static_cast<size_t>(i)].size;
    if (auto ok = r.ReadMessage(header); !ok) return errors::Fail(At("reading series header", i, ok.error()));
    // Series carry no gaps or reordering: the one at position i must name file i.
    if (header.fileIndex != i) {
      return errors::Fail(errors::New(strfmt::Sprintf("series for file %d names file %d", i, header.fileIndex)));
    }
    ++s.files;
    if (header.type == pwr::SyncHeader::Type::RSYNC) {
      ++s.rsync_series;
      // Tracks whether an operation came before, since a full-file range counts as a transposition
      // only as the first operation of its series.
      bool first = true;
      for (;;) {
        if (auto ok = r.ReadMessage(op); !ok) return errors::Fail(At("reading operation", i, ok.error()));
        if (op.type == pwr::SyncOp::Type::HEY_YOU_DID_IT) {
          if (first) return errors::Fail(errors::New(strfmt::Sprintf("file %d: empty rsync series", i)));
          break;
        }
        if (op.type == pwr::SyncOp::Type::BLOCK_RANGE) {
          if (op.fileIndex < 0 || op.fileIndex >= static_cast<int64_t>(tfiles.size())) {
            return errors::Fail(
                errors::New(strfmt::Sprintf("file %d: block range from unknown old file %d", i, op.fileIndex)));
          }
          const int64_t tsize = tfiles[static_cast<size_t>(op.fileIndex)].size;
          // All four conditions matter: a range that starts later, spans fewer blocks or comes
          // from a file of another size is an ordinary copy and goes to block_ops.
          if (first && op.blockIndex == 0 && tsize == size && op.blockSpan == pwr::BlockCount(size)) {
            ++s.transpositions;
            Add(s.transposed_bytes, size);
            // Whatever follows a full-file op is ignored by the patcher.
            for (;;) {
              if (auto ok = r.ReadMessage(op); !ok) return errors::Fail(At("reading operation", i, ok.error()));
              if (op.type == pwr::SyncOp::Type::HEY_YOU_DID_IT) break;
            }
            // Takes back the count made on entry, so that a series is either a transposition or an
            // rsync series, not both.
            --s.rsync_series;
            break;
          }
          ++s.block_ops;
          Add(s.copied_bytes, RangeBytes(tsize, op.blockIndex, op.blockSpan));
        } else if (op.type == pwr::SyncOp::Type::DATA) {
          ++s.data_ops;
          Add(s.literal_bytes, static_cast<int64_t>(op.data.size()));
        } else {
          return errors::Fail(
              errors::New(strfmt::Sprintf("file %d: unknown sync op type %s", i, pwr::ToString(op.type))));
        }
        first = false;
      }
    } else if (header.type == pwr::SyncHeader::Type::BSDIFF) {
      ++s.bsdiff_series;
      if (auto ok = r.ReadMessage(bh); !ok) return errors::Fail(At("reading bsdiff header", i, ok.error()));
      if (bh.targetIndex < 0 || bh.targetIndex >= static_cast<int64_t>(tfiles.size())) {
        return errors::Fail(
            errors::New(strfmt::Sprintf("file %d: bsdiff from unknown old file %d", i, bh.targetIndex)));
      }
      // Sums what the controls would write. For example, one control with 10 add and 5 copy bytes
      // and another with 3 copy bytes give 18, which must equal the listed size of the new file.
      int64_t produced = 0;
      for (;;) {
        if (auto ok = r.ReadMessage(ctl); !ok) return errors::Fail(At("reading control", i, ok.error()));
        // The eof control ends the list and is neither counted nor added to the sizes.
        if (ctl.eof) break;
        ++s.controls;
        Add(s.add_bytes, static_cast<int64_t>(ctl.add.size()));
        Add(s.copy_bytes, static_cast<int64_t>(ctl.copy.size()));
        Add(produced, static_cast<int64_t>(ctl.add.size() + ctl.copy.size()));
      }
      if (produced != size) {
        return errors::Fail(
            errors::New(strfmt::Sprintf("file %d: bsdiff series makes %d bytes, expected %d", i, produced, size)));
      }
      // A bsdiff series has two endings, the eof control and then a sync op. Both must be
      // consumed, or the next header would be read from the wrong place.
      if (auto ok = r.ReadMessage(op); !ok) return errors::Fail(At("reading sentinel", i, ok.error()));
      if (op.type != pwr::SyncOp::Type::HEY_YOU_DID_IT) {
        return errors::Fail(errors::New(
            strfmt::Sprintf("file %d: expected sentinel after bsdiff series, got %s", i, pwr::ToString(op.type))));
      }
    } else {
      return errors::Fail(
          errors::New(strfmt::Sprintf("file %d: unknown series kind %d", i, static_cast<int>(header.type))));
    }
  }
  // The totals are derived only after all series are read: transposed, copied and add bytes come
  // from the old tree, literal and copy bytes from the patch.
  for (int64_t n : {s.transposed_bytes, s.copied_bytes, s.add_bytes}) Add(s.old_bytes, n);
  for (int64_t n : {s.literal_bytes, s.copy_bytes}) Add(s.patch_bytes, n);
  info.stream_bytes = r.Offset();
  return info;
}

errors::Result<SignatureSummary> InspectSignature(io::SeekableByteSource& source) {
  SignatureSummary out;
  TRY(source.Resume(nullptr));
  { TRY(pwr::OpenSignatureStream(source, out.header)); }
  // ReadSignature starts from the beginning of the file, so the source is rewound after the first
  // pass, which was needed only for the header.
  TRY(source.Resume(nullptr));
  auto info = TRY(validate::ReadSignature(ctx::Context::Background(), source));
  out.container = info.container;
  out.hashes = static_cast<int64_t>(info.hashes.size());
  // The expected count follows from the listed sizes. A difference from hashes is left for the
  // caller to judge and is not an error here.
  for (const auto& f : out.container.files) Add(out.expected_hashes, pwr::SignatureBlockCount(f.size));
  return out;
}

errors::Result<WoundsSummary> InspectWounds(io::SeekableByteSource& source) {
  WoundsSummary out;
  TRY(source.Resume(nullptr));
  wire::ReadContext rctx(&source);
  TRY(pwr::ReadWoundsPrelude(rctx));
  TRY(rctx.ReadMessage(out.container), "reading container");
  pwr::Wound w;
  for (;;) {
    auto ok = rctx.ReadMessage(w);
    if (!ok) {
      // The list of wounds has no end marker, so the end of the stream is its normal end; any
      // other error fails the call.
      if (errors::Is(ok.error(), io::ErrEOF())) break;
      return errors::Fail(errors::Wrap("reading wound", ok.error()));
    }
    switch (w.kind) {
      case pwr::WoundKind::FILE:
        ++out.file_wounds;
        // An empty or reversed range adds nothing. A range from 10 to 25 adds 15, and a difference
        // too large for int64 counts as INT64_MAX.
        if (int64_t len = 0; w.end > w.start) {
          Add(out.damaged_bytes, __builtin_sub_overflow(w.end, w.start, &len) ? INT64_MAX : len);
        }
        break;
      case pwr::WoundKind::SYMLINK:
        ++out.symlink_wounds;
        break;
      case pwr::WoundKind::DIR:
        ++out.dir_wounds;
        break;
      case pwr::WoundKind::CLOSED_FILE:
        ++out.closed_file_wounds;
        break;
    }
    // Wounds are kept in file order, including those of a kind that none of the counters covers.
    out.wounds.push_back(w);
  }
  return out;
}

errors::Result<OverlaySummary> InspectOverlay(io::SeekableByteSource& source) {
  OverlaySummary out;
  TRY(source.Resume(nullptr));
  wire::ReadContext rctx(&source);
  TRY(pwr::ReadOverlayPrelude(rctx));
  pwr::OverlayOp op;
  for (;;) {
    auto ok = rctx.ReadMessage(op);
    if (!ok) {
      // A stream that ends without the closing op still gives a summary; terminated then stays
      // false, which is how the caller can tell.
      if (errors::Is(ok.error(), io::ErrEOF())) break;
      return errors::Fail(errors::Wrap("reading overlay op", ok.error()));
    }
    if (op.type == pwr::OverlayOp::Type::HEY_YOU_DID_IT) {
      out.terminated = true;
      break;
    }
    if (op.type == pwr::OverlayOp::Type::SKIP) {
      ++out.skip_ops;
      Add(out.skip_bytes, op.len);
    } else if (op.type == pwr::OverlayOp::Type::FRESH) {
      ++out.fresh_ops;
      Add(out.fresh_bytes, static_cast<int64_t>(op.data.size()));
    }
  }
  return out;
}

}  // namespace patchwriter
