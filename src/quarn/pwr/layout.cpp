/*
 * Holds the opening steps shared by the engine's files: a magic, then a header message, both
 * uncompressed. Patches and signatures go through OpenCompressed, which uses the header to set up
 * decompression of the remainder; wounds and overlays go through the prelude pair and carry on
 * with the same context.
 */
#include "quarn/pwr/layout.h"

#include "quarn/pwr/compression.h"
#include "quarn/pwr/overlay_messages.h"

namespace pwr {

namespace {

// The caller's `header` is filled before decompression is set up, since it names the compression.
// Only a failed header read gets `what` in its message; a magic mismatch is passed on unchanged.
template <class Header>
errors::Result<std::unique_ptr<wire::ReadContext>> OpenCompressed(wire::SeekableByteSource& source, int32_t magic,
                                                                  Header& header, const char* what) {
  wire::ReadContext rctx(&source);
  if (auto ok = rctx.ExpectMagic(magic); !ok) return errors::Fail(ok.error());
  if (auto ok = rctx.ReadMessage(header); !ok) {
    return errors::Fail(errors::Wrap(std::string("reading ").append(what), ok.error()));
  }
  // A header without compression settings is passed on as a null pointer.
  return DecompressWire(rctx, header.compression ? &*header.compression : nullptr);
}

// The header is written with its default values, so these formats carry nothing specific to the
// file in it.
template <class Header>
errors::Result<void> WritePrelude(wire::WriteContext& wctx, int32_t magic) {
  if (auto ok = wctx.WriteMagic(magic); !ok) return ok;
  return wctx.WriteMessage(Header{});
}

// The header is decoded to move `rctx` past it and is then dropped.
template <class Header>
errors::Result<void> ReadPrelude(wire::ReadContext& rctx, int32_t magic, const char* what) {
  if (auto ok = rctx.ExpectMagic(magic); !ok) return ok;
  Header h;
  if (auto ok = rctx.ReadMessage(h); !ok) return errors::Fail(errors::Wrap(std::string("reading ").append(what), ok.error()));
  return {};
}

}  // namespace

errors::Result<std::unique_ptr<wire::ReadContext>> OpenPatchStream(wire::SeekableByteSource& source,
                                                                   PatchHeader& header) {
  return OpenCompressed(source, PatchMagic, header, "patch header");
}

errors::Result<std::unique_ptr<wire::ReadContext>> OpenSignatureStream(wire::SeekableByteSource& source,
                                                                       SignatureHeader& header) {
  return OpenCompressed(source, SignatureMagic, header, "signature header");
}

errors::Result<void> WriteWoundsPrelude(wire::WriteContext& wctx) { return WritePrelude<WoundsHeader>(wctx, WoundsMagic); }
errors::Result<void> WriteOverlayPrelude(wire::WriteContext& wctx) {
  return WritePrelude<overlay::OverlayHeader>(wctx, OverlayMagic);
}
errors::Result<void> ReadWoundsPrelude(wire::ReadContext& rctx) {
  return ReadPrelude<WoundsHeader>(rctx, WoundsMagic, "wounds header");
}
errors::Result<void> ReadOverlayPrelude(wire::ReadContext& rctx) {
  return ReadPrelude<overlay::OverlayHeader>(rctx, OverlayMagic, "overlay header");
}

}  // namespace pwr
