/*
 * Reads the four file kinds of the engine and sums up what they hold without applying them.
 * Identify looks at the magic to tell the kinds apart, and each Inspect function then decodes one
 * kind message by message into a summary. They share no state; each rewinds the source with
 * Resume(nullptr) before reading, so they can be called on one source in turn. Broken framing in a
 * patch is an error, while a signature with too few hashes or an overlay without its end mark is
 * still summed up, with fields that show it.
 */
#include "quarn/patchwriter/fileinfo.h"

#include <algorithm>

#include "ctx/ctx.h"
#include "quarn/pwr/bsdiff_messages.h"
#include "quarn/pwr/layout.h"
#include "quarn/pwr/overlay_messages.h"
#include "quarn/validate/signature.h"
#include "quarn/wire/wire.h"
#include "quarn/wsync/wsync.h"
#include "strfmt/strfmt.h"

namespace patchwriter {
namespace {

// Bytes a BLOCK_RANGE copies from a file of `size` bytes, as the patcher applies it.
int64_t RangeBytes(int64_t size, int64_t block_index, int64_t span) {
  // A range that runs past the last full block ends in the file's short tail, the others end in a
  // full block. With 64 KiB blocks, a file of 150000 bytes, index 1 and span 2: 150000 is below 3
  // * 65536, so the last block holds 150000 % 65536 = 18928 bytes and the sum is 18928 + 65536 =
  // 84464, which is 150000 - 65536.
  const int64_t B = wsync::kBlockSize;
  if (span <= 0) return 0;
  const int64_t last = size < B * (block_index + span) ? size % B : B;
  return std::max<int64_t>(0, last + B * (span - 1));
}

// Gives a read error the step and the index in the new container, since the wire error alone does
// not tell which series was being read.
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

// Leaves the source rewound, so that the matching Inspect or Open function can read the same magic
// again. A source shorter than four bytes fails with "reading magic" and not with the unknown
// magic error.
errors::Result<FileKind> Identify(wire::SeekableByteSource& source) {
  if (auto r = source.Resume(nullptr); !r) return errors::Fail(r.error());
  char magic[4];
  if (auto ok = wire::ReadFull(source, magic); !ok) return errors::Fail(errors::Wrap("reading magic", ok.error()));
  if (auto r = source.Resume(nullptr); !r) return errors::Fail(r.error());
  // The magic is stored with its low byte first: the bytes 00 5F EF 0F give 0x0FEF5F00,
  // PatchMagic. Going through uint8_t keeps a byte such as EF from being sign-extended where char
  // is signed, which would set all the higher bits.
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
      return errors::Fail(errors::New(strfmt::Sprintf("unknown magic 0x%08x: not a patch, signature, wounds or overlay file", v)));
  }
}

// Walks the whole patch in stream order: both containers, then one series for each file of the
// source container. In this format "target" is the old build and "source" the new one. Messages
// carry no way to skip ahead, so each one is decoded even where only its size counts.
errors::Result<PatchInfo> InspectPatch(wire::SeekableByteSource& source) {
  PatchInfo info;
  if (auto r = source.Resume(nullptr); !r) return errors::Fail(r.error());
  auto rctx = pwr::OpenPatchStream(source, info.header);
  if (!rctx) return errors::Fail(rctx.error());
  auto& r = **rctx;
  if (auto ok = r.ReadMessage(info.target); !ok) return errors::Fail(errors::Wrap("reading target container", ok.error()));
  if (auto ok = r.ReadMessage(info.source); !ok) return errors::Fail(errors::Wrap("reading source container", ok.error()));

  auto& s = info.series;
  pwr::SyncHeader header;
  pwr::SyncOp op;
  pwr::BsdiffHeader bh;
  bsdiff::Control ctl;
  const auto& tfiles = info.target.files;
  for (int64_t i = 0; i < static_cast<int64_t>(info.source.files.size()); ++i) {
    const int64_t size = info.source.files[static_cast<size_t>(i)].size;
    if (auto ok = r.ReadMessage(header); !ok) return errors::Fail(At("reading series header", i, ok.error()));
    // Series have to come in the order of the source container, one for each file. A gap, a repeat
    // or a swap shows here as an index that differs from i.
    if (header.fileIndex != i) {
      return errors::Fail(errors::New(strfmt::Sprintf("series for file %d names file %d", i, header.fileIndex)));
    }
    ++s.files;
    if (header.type == pwr::SyncHeader::Type::RSYNC) {
      ++s.rsync_series;
      bool first = true;
      for (;;) {
        if (auto ok = r.ReadMessage(op); !ok) return errors::Fail(At("reading operation", i, ok.error()));
        if (op.type == pwr::SyncOp::Type::HEY_YOU_DID_IT) {
          // A series needs at least one operation before its end mark, even for an empty file.
          if (first) return errors::Fail(errors::New(strfmt::Sprintf("file %d: empty rsync series", i)));
          break;
        }
        if (op.type == pwr::SyncOp::Type::BLOCK_RANGE) {
          // The index comes from the stream and is used to subscript tfiles just below, so it is
          // checked first.
          if (op.fileIndex < 0 || op.fileIndex >= static_cast<int64_t>(tfiles.size())) {
            return errors::Fail(errors::New(strfmt::Sprintf("file %d: block range from unknown old file %d", i, op.fileIndex)));
          }
          const int64_t tsize = tfiles[static_cast<size_t>(op.fileIndex)].size;
          // A first operation that covers all of an old file of equal size means the new file is
          // that old file unchanged, perhaps under another path. It counts as a transposition and
          // not as a block operation. The same range after a data operation is an ordinary copy,
          // because `first` is false by then.
          if (first && op.blockIndex == 0 && tsize == size && op.blockSpan == wsync::NumBlocks(size)) {
            ++s.transpositions;
            s.transposed_bytes += size;
            // Whatever follows a full-file op is ignored by the patcher.
            for (;;) {
              // The rest of the series still has to be read, or the next series header would be
              // decoded from the middle of this one.
              if (auto ok = r.ReadMessage(op); !ok) return errors::Fail(At("reading operation", i, ok.error()));
              if (op.type == pwr::SyncOp::Type::HEY_YOU_DID_IT) break;
            }
            // Takes back the count made when the series began, so a file is either a transposition
            // or an rsync series, not both. The break below leaves the operation loop, as the end
            // mark is already consumed.
            --s.rsync_series;
            break;
          }
          ++s.block_ops;
          // Uses the old file's size, since the range copies from there and may end in that file's
          // short last block.
          s.copied_bytes += RangeBytes(tsize, op.blockIndex, op.blockSpan);
        } else if (op.type == pwr::SyncOp::Type::DATA) {
          ++s.data_ops;
          s.literal_bytes += static_cast<int64_t>(op.data.size());
        } else {
          return errors::Fail(errors::New(strfmt::Sprintf("file %d: unknown sync op type %s", i, pwr::ToString(op.type))));
        }
        first = false;
      }
    } else if (header.type == pwr::SyncHeader::Type::BSDIFF) {
      ++s.bsdiff_series;
      if (auto ok = r.ReadMessage(bh); !ok) return errors::Fail(At("reading bsdiff header", i, ok.error()));
      if (bh.targetIndex < 0 || bh.targetIndex >= static_cast<int64_t>(tfiles.size())) {
        return errors::Fail(errors::New(strfmt::Sprintf("file %d: bsdiff from unknown old file %d", i, bh.targetIndex)));
      }
      int64_t produced = 0;
      for (;;) {
        if (auto ok = r.ReadMessage(ctl); !ok) return errors::Fail(At("reading control", i, ok.error()));
        // The eof control only ends the list; bytes in it would not be counted.
        if (ctl.eof) break;
        ++s.controls;
        s.add_bytes += static_cast<int64_t>(ctl.add.size());
        s.copy_bytes += static_cast<int64_t>(ctl.copy.size());
        produced += static_cast<int64_t>(ctl.add.size() + ctl.copy.size());
      }
      // Each control yields its add bytes and then its copy bytes, so their sum has to be the new
      // file's size: controls of 100 + 20 and 30 + 0 fit a file of 150 bytes.
      if (produced != size) {
        return errors::Fail(errors::New(strfmt::Sprintf("file %d: bsdiff series makes %d bytes, expected %d", i, produced, size)));
      }
      // A bsdiff series has two ends: the eof control and then the same end mark that closes an
      // rsync series. Both must be consumed before the next header.
      if (auto ok = r.ReadMessage(op); !ok) return errors::Fail(At("reading sentinel", i, ok.error()));
      if (op.type != pwr::SyncOp::Type::HEY_YOU_DID_IT) {
        return errors::Fail(errors::New(strfmt::Sprintf("file %d: expected sentinel after bsdiff series, got %s", i, pwr::ToString(op.type))));
      }
    } else {
      return errors::Fail(errors::New(strfmt::Sprintf("file %d: unknown series kind %d", i, static_cast<int>(header.type))));
    }
  }
  info.stream_bytes = r.Offset();
  return info;
}

// Opens the file twice, because ReadSignature keeps the header to itself: once here for the
// header, then again from the start for the container and hashes.
errors::Result<SignatureSummary> InspectSignature(wire::SeekableByteSource& source) {
  SignatureSummary out;
  if (auto r = source.Resume(nullptr); !r) return errors::Fail(r.error());
  {
    // The inner scope destroys this context before the source is rewound and handed to
    // ReadSignature.
    auto rctx = pwr::OpenSignatureStream(source, out.header);
    if (!rctx) return errors::Fail(rctx.error());
  }
  if (auto r = source.Resume(nullptr); !r) return errors::Fail(r.error());
  auto info = pwr::ReadSignature(ctx::Context::Background(), source);
  if (!info) return errors::Fail(info.error());
  out.container = info->container;
  out.hashes = static_cast<int64_t>(info->hashes.size());
  // ReadSignature accepts a list that stops early, so the count implied by the sizes is kept
  // beside the one found. Files of 0, 65536 and 65537 bytes expect 1 + 1 + 2 = 4 hashes.
  for (const auto& f : out.container.files) out.expected_hashes += pwr::SignatureBlockCount(f.size);
  return out;
}

errors::Result<WoundsSummary> InspectWounds(wire::SeekableByteSource& source) {
  WoundsSummary out;
  if (auto r = source.Resume(nullptr); !r) return errors::Fail(r.error());
  wire::ReadContext rctx(&source);
  if (auto ok = pwr::ReadWoundsPrelude(rctx); !ok) return errors::Fail(ok.error());
  if (auto ok = rctx.ReadMessage(out.container); !ok) return errors::Fail(errors::Wrap("reading container", ok.error()));
  pwr::Wound w;
  for (;;) {
    auto ok = rctx.ReadMessage(w);
    if (!ok) {
      // The wounds format has no end mark; the end of the stream closes the list, and any other
      // error fails the inspection.
      if (errors::Is(ok.error(), wire::ErrEOF())) break;
      return errors::Fail(errors::Wrap("reading wound", ok.error()));
    }
    switch (w.kind) {
      case pwr::WoundKind::FILE:
        ++out.file_wounds;
        // Ranges are simply added up, so bytes covered by two wounds count twice.
        out.damaged_bytes += w.end - w.start;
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
    out.wounds.push_back(w);
  }
  return out;
}

errors::Result<OverlaySummary> InspectOverlay(wire::SeekableByteSource& source) {
  OverlaySummary out;
  if (auto r = source.Resume(nullptr); !r) return errors::Fail(r.error());
  wire::ReadContext rctx(&source);
  if (auto ok = pwr::ReadOverlayPrelude(rctx); !ok) return errors::Fail(ok.error());
  overlay::OverlayOp op;
  for (;;) {
    auto ok = rctx.ReadMessage(op);
    if (!ok) {
      // An overlay that ends without its end mark is not an error here; `terminated` stays as it
      // was set up and tells the caller.
      if (errors::Is(ok.error(), wire::ErrEOF())) break;
      return errors::Fail(errors::Wrap("reading overlay op", ok.error()));
    }
    if (op.type == overlay::OverlayOp::Type::HEY_YOU_DID_IT) {
      out.terminated = true;
      break;
    }
    if (op.type == overlay::OverlayOp::Type::SKIP) {
      ++out.skip_ops;
      out.skip_bytes += op.len;
    } else if (op.type == overlay::OverlayOp::Type::FRESH) {
      ++out.fresh_ops;
      out.fresh_bytes += static_cast<int64_t>(op.data.size());
    }
  }
  return out;
}

}  // namespace patchwriter
