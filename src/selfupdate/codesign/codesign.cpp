/*
 * Accepts every path without opening the file, leaving only a debug log entry.
 */
#include "selfupdate/codesign/codesign.h"

#include "base/logging/log.h"

namespace codesign {

errors::Result<void> Verify(const std::string& path) {
  logging::Debug("skipping code signature verification on linux", {{"path", path}});
  return {};
}

}  // namespace codesign
