// Programs the launcher starts (the desktop opener, and later the game, the dialogs and the
// self-update helper): they get the user's environment, not the settings this process made
// for itself, and they are reaped by a task that the program joins before it exits.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/tasks/tasks.h"

namespace process {

// Sets `name` for this process unless the user has set it; programs started by Start do not
// inherit a value set here. setenv races with every getenv of other threads, so only before
// the launcher starts any.
void SetOwnDefault(const char* name, const std::string& value);

// The environment a started program gets: this process's, less what SetOwnDefault set.
std::vector<std::string> ChildEnvironment();

// Starts `argv` (argv[0] searched in PATH) with ChildEnvironment and returns without waiting;
// a task of `runner` collects the exit status. Errors: `exec: "<name>": executable file not
// found in $PATH`, or `fork/exec <name>: <reason>`.
errors::Result<pid_t> Start(const std::vector<std::string>& argv, tasks::Runner& runner = tasks::Default());

// Shows a directory in the user's file manager: starts "xdg-open <path>" and does not wait for
// it; a failure to start is returned as is.
errors::Result<void> OpenDirectory(const std::string& path);

}  // namespace process
