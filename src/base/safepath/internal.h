// The kernel probe and its switch, for safepath.cpp and its tests.
#pragma once

namespace safepath::internal {

// Whether openat2 with RESOLVE_BENEATH works on this kernel.
bool HaveOpenat2();
// Tests switch the component walk on even where openat2 exists.
void ForceFallback(bool on);

}  // namespace safepath::internal
