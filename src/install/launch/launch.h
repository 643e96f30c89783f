// Starting an installed game build: the checks before the start (dependencies, the assets
// archive's size, a selected profile), the game session of a signed-in launch, the command
// line, and the 10-second watch after which the launcher leaves the game running and exits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "install/appstate/appstate.h"
#include "install/update/update.h"
#include "net/http/client.h"
#include "services/account/account.h"

namespace launch {

struct Request {
  std::optional<account::Account> Account;
  std::shared_ptr<appstate::State> Env;
  bool Offline = false;
  std::shared_ptr<const http::Client> Client;
  // Ends the launcher once the game has run for the whole watch. Empty: flush the error
  // reports and the log and exit with status 0 (the game keeps running).
  std::function<void()> Exit;
};

// An "error" notification of the interface's catalogue key `id`, shown for `duration`.
update::Notification ErrorNotification(std::string id, std::chrono::seconds duration);

// A failure the user is told about with its own notification; found with errors::As.
struct LaunchError {
  update::Notification Notification;
};
// "launch error: <cause>".
errors::Error MakeLaunchError(const errors::Error& cause, update::Notification n);

// The session service rejected the account (401 or 403); the cause is its StatusError.
struct AuthError {};
// "authentication error: <cause>".
errors::Error MakeAuthError(const errors::Error& cause);

// Launches the dependency `identifier` ("game" or "lkg") of the request's state. Returns when
// the game ended within the watch (cleanly: success); a game still running at the end of the
// watch ends the launcher through `Exit`.
[[nodiscard]] errors::Result<void> Do(const std::string& identifier, const Request& req);

// The argument list as logged: the values after "--identity-token" and "--session-token"
// replaced by "***".
std::vector<std::string> MaskArgs(std::vector<std::string> args);

// The game's environment: `env` with LD_LIBRARY_PATH=<dir>[:<previous value>], replacing the
// first existing entry or appended.
std::vector<std::string> WithLibraryPath(std::vector<std::string> env, const std::string& dir);

// How a watched process ended.
struct Outcome {
  bool timedOut = false;             // still running when the watch ended
  std::optional<int> exitCode;       // its exit status, or -1 when a signal ended it
  std::optional<errors::Error> err;  // starting or waiting failed
};
// Starts `argv[0]` (no PATH search) with `argv`, the working directory `dir`, the environment
// `env` and the launcher's standard streams, and waits up to `watch` for it to end.
Outcome StartAndWatch(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env,
                      std::chrono::milliseconds watch);

}  // namespace launch
