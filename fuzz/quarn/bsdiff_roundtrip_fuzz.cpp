// The bsdiff writer: two buffers cut from the input (the first byte says where), diffed
// and applied back; the result must be the second buffer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/quarn/bsdiff/bsdiff.h"
#include "engine/quarn/bsdiff/diff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = rest.empty() ? 0 : (static_cast<size_t>(data[0]) * rest.size()) / 255;
  std::string old_data(rest.substr(0, cut));
  std::string new_data(rest.substr(cut));

  io::BytesReader old(old_data);
  io::StringWriter out;
  static bsdiff::PatchContext ctx;  // the 32 MiB cache is allocated once, as in the patcher
  auto ipc = ctx.NewIndividualPatchContext(&old, 0, &out);
  if (!ipc) abort();
  bsdiff::DiffOptions opts;
  opts.max_control_bytes = 64;  // exercise splitting too
  bool saw_eof = false;
  auto ok = bsdiff::Diff(
      old_data, new_data,
      [&](const pwr::BsdiffControl& c) -> errors::Result<void> {
        if (c.eof) {
          saw_eof = true;
          return {};
        }
        if (static_cast<int64_t>(c.add.size() + c.copy.size()) > opts.max_control_bytes) abort();
        return ipc->Apply(c);
      },
      opts);
  if (!ok || !saw_eof || out.str() != new_data) abort();
  return 0;
}
