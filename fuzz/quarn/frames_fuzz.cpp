// Frame reading: arbitrary bytes as a framed stream of SyncOps, with a checkpoint taken
// part-way and a resume from it that must read the same messages again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/io/filesource.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/quarn/wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto src = io::MemorySource::View(bytes);
  wire::ReadContext rctx(src.get());
  if (!rctx.ExpectMagic(pwr::PatchMagic)) return 0;

  pwr::SyncOp op;
  std::optional<wire::MessageReaderCheckpoint> cp;
  std::vector<std::string> after;  // encodings of the messages read after the checkpoint
  for (int i = 0; i < 4096; ++i) {
    if (i == 2) rctx.WantSave();
    if (!cp) cp = rctx.PopCheckpoint();
    if (!rctx.ReadMessage(op)) break;
    if (cp) {
      after.emplace_back();
      op.Encode(after.back());
    }
  }
  if (!cp) return 0;

  auto src2 = io::MemorySource::View(bytes);
  wire::ReadContext r2(src2.get());
  if (!r2.Resume(&*cp)) std::abort();
  for (const auto& want : after) {
    if (!r2.ReadMessage(op)) std::abort();
    std::string got;
    op.Encode(got);
    if (got != want) std::abort();
  }
  return 0;
}
