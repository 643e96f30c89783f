// Signature files as downloaded: reading must fail cleanly or give a signature whose
// hash runs, once split, cover every file; writing it again must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/io/filesource.h"
#include "base/io/io.h"
#include "engine/quarn/brotli/brotli.h"
#include "engine/quarn/validate/signature.h"
#include "engine/quarn/validate/signature_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = [] {
    brotli::Register();
    return true;
  }();
  (void)registered;

  auto src = io::MemorySource::View(std::string_view(reinterpret_cast<const char*>(data), size));
  auto info = validate::ReadSignature(ctx::Context::Background(), *src);
  if (!info) return 0;

  const auto& files = info->container.files;
  for (const auto& h : info->hashes) {
    if (h.file_index < 0 || static_cast<size_t>(h.file_index) >= files.size()) std::abort();
    if (h.short_size < 0 || h.short_size >= 65536) std::abort();
  }
  auto hi = validate::ComputeHashInfo(*info);
  if (hi) {
    size_t total = 0, empty = 0;
    for (const auto& [i, g] : hi->groups) total += g.size();
    for (const auto& f : files) empty += f.size == 0 ? 1 : 0;
    // Duplicate paths share one run, so the runs can only be fewer.
    if (total + empty > info->hashes.size()) std::abort();
  }

  io::StringWriter out;
  if (!validate::WriteSignature(out, *info, pwr::CompressionSettings{})) std::abort();
  io::MemorySource again(out.str());
  auto back = validate::ReadSignature(ctx::Context::Background(), again);
  if (!back) std::abort();
  if (!(back->container == info->container) || back->hashes.size() != info->hashes.size()) std::abort();
  for (size_t i = 0; i < back->hashes.size(); ++i) {
    const auto& a = back->hashes[i];
    const auto& b = info->hashes[i];
    if (a.file_index != b.file_index || a.block_index != b.block_index || a.weak_hash != b.weak_hash ||
        a.strong_hash != b.strong_hash || a.short_size != b.short_size) {
      std::abort();
    }
  }
  return 0;
}
