// Checks of the machine the launcher runs on, run once in the background at start-up.
#pragma once

#include "base/ctx/ctx.h"

namespace host {

// Starts the clock check on a task of the launcher's runner; later calls do nothing. Never
// blocks start-up; the launcher closing its runner ends the check (and closes its message box).
void StartAsyncTimeSync();

// The check itself: measure, log, and when the clock is 5 minutes or more off, tell the user
// in a message box (blocking until it is closed or `c` ends).
void RunTimeSyncCheck(const ctx::Context& c);

}  // namespace host
