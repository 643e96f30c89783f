// Checks that an executable about to replace the launcher carries our code signature.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace codesign {

// Linux executables carry no code signature to check: logs that the check is skipped and
// succeeds.
[[nodiscard]] errors::Result<void> Verify(const std::string& path);

}  // namespace codesign
