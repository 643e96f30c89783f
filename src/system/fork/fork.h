// Starting the launcher's helper programs (the self-update hand-over) and telling whether the
// launcher runs with elevated rights. On Linux nothing asks for elevation: the program starts
// with the launcher's own rights.
//
// The namespace is `forking`, not the directory's name: `fork` would clash with the POSIX
// function ::fork in every file that includes <unistd.h>.
#pragma once

#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace forking {

// The effective user is root.
bool IsElevated();
// Starts `exe` (argument zero) with `args` and the launcher's standard streams, without
// waiting for it; only a failure to start is returned. The program gets the user's
// environment (process::ChildEnvironment), and its exit status is collected in the background.
[[nodiscard]] errors::Result<void> RunElevated(const std::string& exe, const std::vector<std::string>& args);
// RunElevated without arguments.
[[nodiscard]] errors::Result<void> RunAsUser(const std::string& exe);

}  // namespace forking
