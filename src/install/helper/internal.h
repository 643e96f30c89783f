// The clean-up's choices, for helper.cpp and its tests.
#pragma once

#include <string>

#include "install/appstate/appstate.h"

namespace helper::internal {

// "latest", or the numbered directory of the last known good build.
bool IsActiveGameVersion(const appstate::State& state, const std::string& name);

}  // namespace helper::internal
