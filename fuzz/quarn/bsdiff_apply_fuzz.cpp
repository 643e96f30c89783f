// Bsdiff application: arbitrary bytes read as a stream of framed Control messages and
// applied to a small fixed old file. Every outcome must be an error or exactly the
// output the controls describe; never a crash or a read outside the old file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/io/filesource.h"
#include "engine/quarn/bsdiff/bsdiff.h"
#include "engine/quarn/wire/wire.h"

namespace {

const std::string& OldFile() {
  static const std::string old = [] {
    std::string s(3000, '\0');
    uint32_t x = 12345;
    for (auto& c : s) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 16);
    }
    return s;
  }();
  return old;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto src = io::MemorySource::View(std::string_view(reinterpret_cast<const char*>(data), size));
  wire::ReadContext rctx(src.get());
  io::BytesReader old(OldFile());
  io::StringWriter out;
  static bsdiff::PatchContext ctx;  // reused across inputs, as the patcher reuses it
  auto ipc = ctx.NewIndividualPatchContext(&old, 0, &out);
  if (!ipc) abort();

  const int64_t old_size = static_cast<int64_t>(OldFile().size());
  pwr::BsdiffControl c;
  size_t want = 0;
  for (int i = 0; i < 100000; ++i) {
    if (!rctx.ReadMessage(c) || c.eof) break;
    int64_t before = ipc->old_offset;
    auto ok = ipc->Apply(c);
    if (!ok) break;
    // A successful add read old[before, before + len) and nothing else.
    if (before < 0 || before + static_cast<int64_t>(c.add.size()) > old_size) abort();
    for (size_t k = 0; k < c.add.size(); ++k) {
      char expect =
          static_cast<char>(static_cast<unsigned char>(OldFile()[before + k]) + static_cast<unsigned char>(c.add[k]));
      if (out.str()[want + k] != expect) abort();
    }
    want += c.add.size();
    if (out.str().compare(want, c.copy.size(), c.copy) != 0) abort();
    want += c.copy.size();
    if (out.str().size() != want) abort();
  }
  return 0;
}
