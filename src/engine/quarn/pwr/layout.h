// The four files of the engine: magics and the common steps of reading and writing them.
//
//   patch:     PatchMagic, PatchHeader, then compressed: target Container, source
//              Container, per source file a SyncHeader and its series.
//   signature: SignatureMagic, SignatureHeader, then compressed: Container, BlockHash
//              per 64 KiB block of each file (one for an empty file).
//   wounds:    WoundsMagic, WoundsHeader, Container, Wound... (never compressed)
//   overlay:   OverlayMagic, OverlayHeader, OverlayOp... up to HEY_YOU_DID_IT (never compressed)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/errors/errors.h"
#include "base/io/source.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/quarn/wire/wire.h"

namespace pwr {

inline constexpr int32_t PatchMagic = 0x0FEF5F00;
inline constexpr int32_t SignatureMagic = 0x0FEF5F01;
inline constexpr int32_t WoundsMagic = 0x0FEF5F03;
inline constexpr int32_t OverlayMagic = 0x0FEF6F00;

// The block geometry every part of the engine shares. Sizes, indices and spans come
// from downloaded files, so none of this may overflow whatever they declare.
inline constexpr int64_t BlockSize = 64 * 1024;

// ceil(size / BlockSize): the blocks of a file of `size` bytes, none for an empty one.
constexpr int64_t BlockCount(int64_t size) {
  if (size <= 0) return 0;
  return size / BlockSize + (size % BlockSize != 0 ? 1 : 0);
}

// Block hashes a signature holds for a file of `size` bytes: one for an empty file.
constexpr int64_t SignatureBlockCount(int64_t size) { return size <= 0 ? 1 : BlockCount(size); }

// What a copy of `span` blocks from block `index` of an old file of `size` bytes reads:
// from `offset`, at most `length` bytes (the span, less the missing part of a short
// last block; a file that ends early gives fewer).
struct BlockExtent {
  int64_t offset = 0;
  int64_t length = 0;
};
// No value for a range no patch writer produces: a negative index, an empty span, or
// one whose bytes lie beyond what an int64 offset reaches.
std::optional<BlockExtent> BlockRangeExtent(int64_t size, int64_t index, int64_t span);

// Reads the magic and header from `source` (positioned at its start) and returns a
// context over the decompressed remainder. `source` must outlive the result.
errors::Result<std::unique_ptr<wire::ReadContext>> OpenPatchStream(io::SeekableByteSource& source, PatchHeader& header);
errors::Result<std::unique_ptr<wire::ReadContext>> OpenSignatureStream(io::SeekableByteSource& source,
                                                                       SignatureHeader& header);

// Writes magic and header of the uncompressed files.
errors::Result<void> WriteWoundsPrelude(wire::WriteContext& wctx);
errors::Result<void> WriteOverlayPrelude(wire::WriteContext& wctx);
// Reads them back, leaving `rctx` at the first message after the header.
errors::Result<void> ReadWoundsPrelude(wire::ReadContext& rctx);
errors::Result<void> ReadOverlayPrelude(wire::ReadContext& rctx);

}  // namespace pwr
