// The JSON answers of the update services (version manifests, patch plans) on arbitrary
// bytes: they decode or fail with an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "install/pkg/pkg.h"
#include "net/jsonapi/json.h"
#include "services/verget/verget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto m = jsonapi::detail::Decode<verget::Manifest>(text)) (void)m->PlatformRelease();
  (void)jsonapi::detail::Decode<pkg::GamePatchSet>(text);
  return 0;
}
