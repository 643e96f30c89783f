// Every message decoder: the first byte picks the message, the rest is its encoding. A
// decoded message must encode to bytes that decode back to an equal message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/quarn/pwr/bsdiff_messages.h"
#include "engine/quarn/pwr/messages.h"
#include "engine/quarn/pwr/overlay_messages.h"
#include "engine/quarn/wire/sample.h"
#include "engine/velm/protowire/protowire.h"

namespace {

template <class M>
void Check(std::string_view b) {
  static M m;  // reused, as the engine reuses its messages
  if (!protowire::Decode(m, b)) return;
  (void)m.String();
  std::string enc;
  m.Encode(enc);
  M back;
  if (!protowire::Decode(back, enc)) std::abort();
  if (!(back == m)) std::abort();
  std::string again;
  back.Encode(again);
  if (again != enc) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view b(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 16) {
    case 0:
      Check<pwr::PatchHeader>(b);
      break;
    case 1:
      Check<pwr::SyncHeader>(b);
      break;
    case 2:
      Check<pwr::BsdiffHeader>(b);
      break;
    case 3:
      Check<pwr::SyncOp>(b);
      break;
    case 4:
      Check<pwr::SignatureHeader>(b);
      break;
    case 5:
      Check<pwr::BlockHash>(b);
      break;
    case 6:
      Check<pwr::CompressionSettings>(b);
      break;
    case 7:
      Check<pwr::ManifestHeader>(b);
      break;
    case 8:
      Check<pwr::ManifestBlockHash>(b);
      break;
    case 9:
      Check<pwr::WoundsHeader>(b);
      break;
    case 10:
      Check<pwr::Wound>(b);
      break;
    case 11:
      Check<pwr::OverlayHeader>(b);
      break;
    case 12:
      Check<pwr::OverlayOp>(b);
      break;
    case 13:
      Check<pwr::BsdiffControl>(b);
      break;
    case 14:
      Check<wire::Sample>(b);
      break;
    default:
      break;
  }
  return 0;
}
