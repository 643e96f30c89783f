/*
 * Opens and starts the engine's files, and turns block ranges into byte ranges. Patch and
 * signature files share one path: check the magic, read the header into the caller's object, then
 * continue in a second context over the decompressed rest. Wounds and overlay files stay in the
 * caller's context, which only moves past magic and header.
 */
#include "engine/quarn/pwr/layout.h"

#include <algorithm>

#include "engine/quarn/pwr/compression.h"
#include "engine/quarn/pwr/overlay_messages.h"

namespace pwr {

namespace {

template <class Header>
errors::Result<std::unique_ptr<wire::ReadContext>> OpenCompressed(io::SeekableByteSource& source, int32_t magic,
                                                                  Header& header, const char* what) {
  wire::ReadContext rctx(&source);
  TRY(rctx.ExpectMagic(magic));
  if (auto ok = rctx.ReadMessage(header); !ok) {
    return errors::Fail(errors::Wrap(std::string("reading ").append(what), ok.error()));
  }
  // The pointer into header is used only during this call. An absent settings message becomes
  // null, which DecompressWire reports as ErrNoCompression.
  return DecompressWire(rctx, header.compression ? &*header.compression : nullptr);
}

template <class Header>
errors::Result<void> WritePrelude(wire::WriteContext& wctx, int32_t magic) {
  TRY(wctx.WriteMagic(magic));
  return wctx.WriteMessage(Header{});
}

template <class Header>
errors::Result<void> ReadPrelude(wire::ReadContext& rctx, int32_t magic, const char* what) {
  TRY(rctx.ExpectMagic(magic));
  // The decoded header is dropped: wounds and overlay headers skip all their fields, so only the
  // position in the stream matters.
  Header h;
  if (auto ok = rctx.ReadMessage(h); !ok)
    return errors::Fail(errors::Wrap(std::string("reading ").append(what), ok.error()));
  return {};
}

}  // namespace

// For size 100000, index 0 and span 2, the end is 131072, past the file, so the last block counts
// 100000 % 65536 = 34464 bytes and the length is 65536 + 34464 = 100000.
std::optional<BlockExtent> BlockRangeExtent(int64_t size, int64_t index, int64_t span) {
  int64_t offset = 0;
  if (index < 0 || span < 1 || __builtin_mul_overflow(index, BlockSize, &offset)) return std::nullopt;
  int64_t end = 0;
  // An end that overflows int64 lies past any size, so it counts as past the end instead of
  // failing.
  const bool past_end =
      __builtin_add_overflow(index, span, &end) || __builtin_mul_overflow(end, BlockSize, &end) || size < end;
  // When size is a multiple of BlockSize the remainder is 0, so a missing last block adds nothing.
  // A negative size is treated as 0.
  const int64_t last = past_end ? std::max<int64_t>(size, 0) % BlockSize : BlockSize;
  int64_t length = 0;
  if (__builtin_mul_overflow(span - 1, BlockSize, &length) || __builtin_add_overflow(length, last, &length)) {
    return std::nullopt;
  }
  return BlockExtent{offset, length};
}

errors::Result<std::unique_ptr<wire::ReadContext>> OpenPatchStream(io::SeekableByteSource& source,
                                                                   PatchHeader& header) {
  return OpenCompressed(source, PatchMagic, header, "patch header");
}

errors::Result<std::unique_ptr<wire::ReadContext>> OpenSignatureStream(io::SeekableByteSource& source,
                                                                       SignatureHeader& header) {
  return OpenCompressed(source, SignatureMagic, header, "signature header");
}

errors::Result<void> WriteWoundsPrelude(wire::WriteContext& wctx) {
  return WritePrelude<WoundsHeader>(wctx, WoundsMagic);
}
errors::Result<void> WriteOverlayPrelude(wire::WriteContext& wctx) {
  return WritePrelude<pwr::OverlayHeader>(wctx, OverlayMagic);
}
errors::Result<void> ReadWoundsPrelude(wire::ReadContext& rctx) {
  return ReadPrelude<WoundsHeader>(rctx, WoundsMagic, "wounds header");
}
errors::Result<void> ReadOverlayPrelude(wire::ReadContext& rctx) {
  return ReadPrelude<pwr::OverlayHeader>(rctx, OverlayMagic, "overlay header");
}

}  // namespace pwr
