/*
 * Keeps one decompressor per algorithm in a process-wide table and uses it to open the compressed
 * part of a file. DecompressWire cuts out the bytes after the header, passes them through the
 * decompressor that the settings select, and wraps the result in a new read context. Start-up code
 * has to fill the table first, otherwise every algorithm but NONE fails.
 */
#include "engine/quarn/pwr/compression.h"

#include <array>
#include <cstdio>

#include "base/errors/format.h"

namespace pwr {

namespace {

// Indexed by algorithm; the enum is small and dense.
std::array<std::shared_ptr<Decompressor>, 4>& Registry() {
  static std::array<std::shared_ptr<Decompressor>, 4> r;
  return r;
}

// Algorithm values are read from files as plain integers, so the range is checked before one
// becomes an index: 3 passes, 4 and -1 do not.
bool Known(CompressionAlgorithm a) {
  auto v = static_cast<int32_t>(a);
  return v >= 0 && v < static_cast<int32_t>(Registry().size());
}

}  // namespace

void RegisterDecompressor(CompressionAlgorithm algorithm, std::shared_ptr<Decompressor> decompressor) {
  if (!Known(algorithm)) return;
  auto& slot = Registry()[static_cast<size_t>(algorithm)];
  if (slot) {
    std::fputs(
        strfmt::Sprintf("RegisterCompressor: overwriting current decompressor for %s\n", ToString(algorithm)).c_str(),
        stderr);
  }
  // A null decompressor empties the slot, and lookups then return null.
  slot = std::move(decompressor);
}

Decompressor* FindDecompressor(CompressionAlgorithm algorithm) {
  if (!Known(algorithm)) return nullptr;
  return Registry()[static_cast<size_t>(algorithm)].get();
}

const errors::Error& ErrNoCompression() {
  static const errors::Error e = errors::New("no compression specified");
  return e;
}

errors::Result<std::unique_ptr<wire::ReadContext>> DecompressWire(wire::ReadContext& rctx,
                                                                  const CompressionSettings* settings) {
  if (!settings) return errors::Fail(ErrNoCompression());
  auto* seekable = dynamic_cast<io::SeekableByteSource*>(rctx.GetSource());
  if (!seekable) return errors::Fail(errors::New("decompression needs a seekable source"));

  // The section starts where the reads through rctx stopped. With 1000 bytes and a header ending
  // at 12, it covers 988 bytes from 12.
  int64_t at = seekable->Tell();
  auto section = seekable->Section(at, seekable->Size() - at);
  if (!section) return errors::Fail(errors::Wrap("taking the compressed section", section.error()));

  std::unique_ptr<io::ByteSource> source = std::move(*section);
  if (settings->algorithm != CompressionAlgorithm::NONE) {
    Decompressor* d = FindDecompressor(settings->algorithm);
    if (!d) return errors::Fail(errors::Errorf("no decompressor registered for %s", ToString(settings->algorithm)));
    auto applied = d->Apply(std::move(source));
    if (!applied) return errors::Fail(errors::Wrap("applying decompressor", applied.error()));
    source = std::move(*applied);
  }

  // Resuming without a checkpoint has to start at 0; any other position would lose the start of
  // the stream.
  auto n = TRY(source->Resume(nullptr));
  if (n != 0) return errors::Fail(errors::Errorf("expected source to resume at 0, got %d", n));
  return std::make_unique<wire::ReadContext>(std::move(source));
}

}  // namespace pwr
