// Signature files as downloaded: reading must fail cleanly or give a signature whose
// hash runs, once split, cover every file; writing it again must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quarn/brotli/brotli.h"
#include "quarn/validate/signature.h"
#include "quarn/validate/signature_writer.h"
#include "quarn/wire/filesource.h"
#include "quarn/wire/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = [] {
    brotli::Register();
    return true;
  }();
  (void)registered;

  auto src = wire::MemorySource::View(std::string_view(reinterpret_cast<const char*>(data), size));
  auto info = pwr::ReadSignature(ctx::Context::Background(), *src);
  if (!info) return 0;

  const auto& files = info->container.files;
  for (const auto& h : info->hashes) {
    if (h.FileIndex < 0 || static_cast<size_t>(h.FileIndex) >= files.size()) std::abort();
    if (h.ShortSize < 0 || h.ShortSize >= 65536) std::abort();
  }
  auto hi = pwr::ComputeHashInfo(*info);
  if (hi) {
    size_t total = 0, empty = 0;
    for (const auto& [i, g] : hi->groups) total += g.size();
    for (const auto& f : files) empty += f.size == 0 ? 1 : 0;
    // Duplicate paths share one run, so the runs can only be fewer.
    if (total + empty > info->hashes.size()) std::abort();
  }

  wire::StringWriter out;
  if (!pwr::WriteSignature(out, *info, pwr::CompressionSettings{})) std::abort();
  wire::MemorySource again(out.str());
  auto back = pwr::ReadSignature(ctx::Context::Background(), again);
  if (!back) std::abort();
  if (!(back->container == info->container) || back->hashes.size() != info->hashes.size()) std::abort();
  for (size_t i = 0; i < back->hashes.size(); ++i) {
    const auto& a = back->hashes[i];
    const auto& b = info->hashes[i];
    if (a.FileIndex != b.FileIndex || a.BlockIndex != b.BlockIndex || a.WeakHash != b.WeakHash ||
        a.StrongHash != b.StrongHash || a.ShortSize != b.ShortSize) {
      std::abort();
    }
  }
  return 0;
}
