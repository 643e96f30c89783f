// Path checks of the extraction, for extract.cpp and its tests.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace extract::internal {

// `dest` joined with `name` when the cleaned result stays inside the cleaned `dest`, else
// "illegal file path in archive: %s".
errors::Result<std::string> SafePath(const std::string& dest, const std::string& name);
// Go's path cleaning: "." and ".." resolved lexically, repeated and trailing "/" removed.
std::string Clean(std::string_view path);

}  // namespace extract::internal
