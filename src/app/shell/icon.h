// The launcher's window icon: a 256 x 256 PNG built into the executable.
#pragma once

#include <span>

namespace shell {

std::span<const unsigned char> Icon();

}  // namespace shell
