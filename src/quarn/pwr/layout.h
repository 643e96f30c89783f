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

#include "errors/errors.h"
#include "quarn/pwr/messages.h"
#include "quarn/wire/source.h"
#include "quarn/wire/wire.h"

namespace pwr {

inline constexpr int32_t PatchMagic = 0x0FEF5F00;
inline constexpr int32_t SignatureMagic = 0x0FEF5F01;
inline constexpr int32_t WoundsMagic = 0x0FEF5F03;
inline constexpr int32_t OverlayMagic = 0x0FEF6F00;

inline constexpr int64_t BlockSize = 64 * 1024;

// Block hashes a signature holds for a file of `size` bytes.
inline int64_t SignatureBlockCount(int64_t size) { return size <= 0 ? 1 : (size + BlockSize - 1) / BlockSize; }

// Reads the magic and header from `source` (positioned at its start) and returns a
// context over the decompressed remainder. `source` must outlive the result.
errors::Result<std::unique_ptr<wire::ReadContext>> OpenPatchStream(wire::SeekableByteSource& source,
                                                                   PatchHeader& header);
errors::Result<std::unique_ptr<wire::ReadContext>> OpenSignatureStream(wire::SeekableByteSource& source,
                                                                       SignatureHeader& header);

// Writes magic and header of the uncompressed files.
errors::Result<void> WriteWoundsPrelude(wire::WriteContext& wctx);
errors::Result<void> WriteOverlayPrelude(wire::WriteContext& wctx);
// Reads them back, leaving `rctx` at the first message after the header.
errors::Result<void> ReadWoundsPrelude(wire::ReadContext& rctx);
errors::Result<void> ReadOverlayPrelude(wire::ReadContext& rctx);

}  // namespace pwr
