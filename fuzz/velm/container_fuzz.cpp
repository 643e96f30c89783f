// Containers arrive inside downloaded patch and signature files: decoding must never
// crash, and whatever decodes must survive the checks and a re-encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/velm/protowire/protowire.h"
#include "engine/velm/tlc/tlc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tlc::Container c;
  if (!protowire::Decode(c, in)) return 0;

  (void)c.Validate();
  (void)c.AssertCaseInsensitiveSafe();
  (void)c.ValidatePaths();
  (void)c.Format();
  size_t lines = 0;
  c.Print([&](const std::string&) { ++lines; });
  if (lines != c.files.size() + c.dirs.size() + c.symlinks.size()) std::abort();
  (void)c.EnsureEqual(c.Clone());

  std::string enc;
  c.Encode(enc);
  tlc::Container back;
  if (!protowire::Decode(back, enc)) std::abort();
  if (!(back == c)) std::abort();
  if (!c.EnsureEqual(back)) std::abort();
  return 0;
}
