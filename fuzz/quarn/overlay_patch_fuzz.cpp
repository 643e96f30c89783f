// Overlay application: arbitrary bytes as an overlay file applied to a small in-memory
// file. Errors are fine; crashes, hangs and writes before the file's start are not.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/io/filesource.h"
#include "engine/quarn/overlay/overlay.h"

namespace {

// A file in memory that refuses to grow beyond a few MiB (a real file would grow sparse).
class Target final : public io::Writer, public io::Seeker {
 public:
  static constexpr int64_t kCap = 4 << 20;
  std::string data = "the old contents of the file";
  int64_t pos = 0;

  errors::Result<size_t> Write(std::string_view d) override {
    if (pos < 0) abort();
    if (pos + static_cast<int64_t>(d.size()) > kCap) return errors::Fail(errors::New("file too large"));
    if (data.size() < pos + d.size()) data.resize(pos + d.size());
    data.replace(static_cast<size_t>(pos), d.size(), d);
    pos += static_cast<int64_t>(d.size());
    return d.size();
  }
  errors::Result<int64_t> Seek(int64_t off, io::Whence w) override {
    if (w != io::Whence::Current || off < 0) abort();  // only forward skips are allowed
    if (off > kCap - pos) return errors::Fail(errors::New("seek too far"));
    pos += off;
    return pos;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto src = io::MemorySource::View(std::string_view(reinterpret_cast<const char*>(data), size));
  Target t;
  overlay::OverlayPatchContext pc;
  (void)pc.Patch(*src, t, t);
  return 0;
}
