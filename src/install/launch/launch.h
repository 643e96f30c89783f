// Starting an installed game build: the checks before the start (dependencies, the assets
// archive's size, a selected profile), the game session of a signed-in launch, the command
// line, and the 10-second watch after which the launcher leaves the game running and exits.
#pragma once

#include <chrono>
#include <cstdint>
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
  // The command that starts the game through a watcher (see WatchGame), which outlives the
  // launcher and records how the game ended. Empty: the game is started directly and its end
  // after the watch is not recorded.
  std::vector<std::string> Watcher{};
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

// How the last game run ended, as its watcher recorded it in last-game-run.json in the
// storage directory.
struct GameRun {
  std::string startedAt;  // RFC 3339, UTC
  std::string endedAt;
  int64_t runMillis = 0;
  std::optional<int> exitCode;  // when it exited
  std::optional<int> signal;    // when a signal ended it
  // The last lines the game wrote to its standard output and error, in order.
  std::vector<std::string> outputTail;
  // The player has seen the notice about it.
  bool noticed = false;

  // Ended by a signal or with a status other than 0.
  bool Unexpected() const { return signal.has_value() || (exitCode && *exitCode != 0); }
};
const std::string& GameRunPath();
std::optional<GameRun> LoadGameRun();
errors::Result<void> SaveGameRun(const GameRun& run);

// The watcher's whole life, in a process of its own: `args` is "--library-path <dir> --"
// followed by the game's command line. Starts the game with the library path prepended, passes
// its output on to the watcher's own standard streams while keeping the end of it, waits for
// it, records the run and returns the status to exit with; a game ended by a signal has the
// watcher end by the same signal first, so whoever waits for the watcher sees the game's end.
int WatchGame(const std::vector<std::string>& args);

}  // namespace launch
