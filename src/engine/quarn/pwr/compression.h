// Compressed remainders of patch and signature files, and the decompressor registry.
#pragma once

#include <memory>

#include "base/errors/errors.h"
#include "base/io/source.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/quarn/wire/wire.h"

namespace pwr {

class Decompressor {
 public:
  virtual ~Decompressor() = default;
  // A source yielding the decompressed bytes of `source`, which it takes over.
  virtual errors::Result<std::unique_ptr<io::ByteSource>> Apply(std::unique_ptr<io::ByteSource> source) = 0;
};

// Registration happens during start-up only; lookups afterwards take no lock.
// Replacing an entry logs "RegisterCompressor: overwriting current decompressor for <name>".
void RegisterDecompressor(CompressionAlgorithm algorithm, std::shared_ptr<Decompressor> decompressor);
Decompressor* FindDecompressor(CompressionAlgorithm algorithm);

// "no compression specified"
const errors::Error& ErrNoCompression();

// A context over the rest of the file behind `rctx` (everything after what it has read so
// far), decompressed as `settings` say. `settings` null means the header carried none.
// The new context owns its source; the source of `rctx` must outlive it.
errors::Result<std::unique_ptr<wire::ReadContext>> DecompressWire(wire::ReadContext& rctx,
                                                                  const CompressionSettings* settings);

}  // namespace pwr
