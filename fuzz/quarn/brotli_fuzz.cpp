// The brotli source over arbitrary bytes: it must end in data or an error, and resuming at
// a checkpoint taken part-way must give the same bytes again. The first input byte
// chooses between a raw compressed stream and a whole patch file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/io/filesource.h"
#include "engine/quarn/brotli/brotli.h"
#include "engine/quarn/pwr/layout.h"

namespace {

constexpr size_t kMaxOutput = 8 << 20;

void RawStream(std::string_view bytes) {
  brotli::DecompressingSource src(io::MemorySource::View(bytes));
  std::optional<io::ByteSourceCheckpoint> cp;
  src.SetSourceSaveConsumer([&](const io::ByteSourceCheckpoint& c) { cp = c; });
  if (!src.Resume(nullptr)) std::abort();
  std::string out;
  char buf[3000];
  size_t step = 0;
  while (out.size() < kMaxOutput) {
    if (step++ == 3) src.WantSave();
    if (step % 2) {
      auto b = src.ReadByte();
      if (!b) break;
      out.push_back(static_cast<char>(*b));
    } else {
      auto n = src.Read(std::span<char>(buf, step % sizeof buf + 1));
      if (!n) break;
      out.append(buf, *n);
    }
  }
  if (!cp) return;
  if (src.Offset() < cp->offset) std::abort();
  auto at = src.Resume(&*cp);
  if (!at || *at != cp->offset) std::abort();
  std::string again(std::min<size_t>(out.size() - static_cast<size_t>(cp->offset), 1 << 16), '\0');
  if (!io::ReadFull(src, again)) std::abort();
  if (again != out.substr(static_cast<size_t>(cp->offset), again.size())) std::abort();
}

void PatchFile(std::string_view bytes) {
  auto src = io::MemorySource::View(bytes);
  pwr::PatchHeader header;
  auto rctx = pwr::OpenPatchStream(*src, header);
  if (!rctx) return;
  pwr::SyncOp op;
  for (int i = 0; i < 4096; ++i) {
    if (!(*rctx)->ReadMessage(op)) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brotli::Register();
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    PatchFile(rest);
  } else {
    RawStream(rest);
  }
  return 0;
}
