/*
 * Checks an installed build, assembles its command line and environment, starts it and turns the
 * outcome of the watch into a result. Do runs the steps in order and stops at the first failure;
 * the session is requested after the local checks, so a missing dependency or profile costs no
 * request. StartAndWatch then reports a timeout, an error or an exit code. A timeout is the good
 * case here: the game is still running and the launcher ends. Failures meant for the user carry a
 * notification inside a LaunchError, while a rejected account becomes an AuthError.
 */
#include "install/launch/launch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/errors/format.h"
#include "base/io/io.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "net/jsonapi/json.h"
#include "services/session/session.h"
#include "system/logging/logging.h"
#include "system/orlith/orlith.h"
#include "system/process/process.h"

namespace launch {
namespace {

namespace fs = std::filesystem;

// Also decides what counts as a crash on launch: a game that fails later than this is no longer
// reported by Do.
constexpr auto kWatch = std::chrono::seconds(10);
constexpr std::string_view kLibraryPath = "LD_LIBRARY_PATH";

std::string Join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// The watch ended with the game still running.
const errors::Error& ErrStartTimeout() {
  static const errors::Error e = errors::New("start timeout");
  return e;
}

// Only the assets archive is checked: it is the one big file a broken download or a user's
// edit leaves at the wrong size.
errors::Result<void> checkFileSizes(const appstate::Dep& dep) {
  // A dependency without an "assets" entry passes unchecked, since there is no size to compare
  // with.
  for (const auto& [name, expected] : dep.FileSizes) {
    if (name != "assets") continue;
    std::string path = Join(dep.Directory, "Assets.zip");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return errors::Fail(errors::Errorf("error stating file %s: %w", path, io::MakeOsError("stat", path, errno)));
    }
    if (st.st_size != expected) {
      return errors::Fail(errors::Errorf("file size mismatch for %s: expected %d, got %d", path, expected,
                                         static_cast<int64_t>(st.st_size)));
    }
  }
  return {};
}

// The game runs on; the launcher's work is done.
void exitLauncher() {
  // Reports and log are flushed by hand because _Exit runs no destructors or exit handlers and
  // leaves stdio buffers unwritten. Skipping them also matters for the detached thread that still
  // waits for the game: no static object is destroyed under it.
  report::FlushAndClose(std::chrono::seconds(3));
  logging::Close();
  std::fflush(nullptr);
  std::_Exit(0);
}

update::Notification Crashed() { return ErrorNotification("launch_game.game_crashed", std::chrono::seconds(30)); }

// Appends the auth mode, identity and (signed in) the session's tokens.
errors::Result<void> appendIdentity(std::vector<std::string>& args, const account::Profile& profile,
                                    const Request& req) {
  // Offline launches return before the session service is contacted and pass no tokens.
  if (req.Offline) {
    logging::Info("launching in offline mode", {{"uuid", profile.UUID}, {"name", profile.Username}});
    args.insert(args.end(), {"--auth-mode", "offline", "--uuid", profile.UUID, "--name", profile.Username});
    return {};
  }
  logging::Info("requesting game session for authenticated launch", {{"uuid", profile.UUID}});
  auto s = session::CreateGameSession(req.Client.get(), profile.UUID);
  if (!s) {
    logging::Error("failed to create game session", {{"error", s.error()}});
    // A 401 or 403 is an answer about the account, so it is not sent to error reporting; other
    // failures are captured and returned unchanged.
    if (auto* status = errors::As<jsonapi::StatusError>(s.error());
        status && (status->StatusCode == 401 || status->StatusCode == 403)) {
      return errors::Fail(MakeAuthError(s.error()));
    }
    report::Capture(s.error());
    return errors::Fail(s.error());
  }
  args.insert(args.end(), {"--auth-mode", "authenticated", "--uuid", profile.UUID, "--name", profile.Username,
                           "--identity-token", s->IdentityToken, "--session-token", s->SessionToken});
  return {};
}

}  // namespace

update::Notification ErrorNotification(std::string id, std::chrono::seconds duration) {
  return update::Notification{.Message = {.ID = std::move(id)}, .Type = "error", .Duration = duration};
}

// The typed value carries the notification for errors::As, while message and cause keep the
// technical reason.
errors::Error MakeLaunchError(const errors::Error& cause, update::Notification n) {
  return errors::Typed(LaunchError{std::move(n)}, "launch error: " + cause.Message(), cause);
}

errors::Error MakeAuthError(const errors::Error& cause) {
  return errors::Typed(AuthError{}, "authentication error: " + cause.Message(), cause);
}

std::vector<std::string> MaskArgs(std::vector<std::string> args) {
  // Starts at 1 because a value is recognised by the flag before it: "--session-token", "abc"
  // becomes "--session-token", "***".
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i - 1] == "--identity-token" || args[i - 1] == "--session-token") args[i] = "***";
  }
  return args;
}

std::vector<std::string> WithLibraryPath(std::vector<std::string> env, const std::string& dir) {
  // The "=" keeps longer variable names that merely begin the same way from matching.
  std::string prefix = std::string(kLibraryPath) + "=";
  for (auto& e : env) {
    if (!e.starts_with(prefix)) continue;
    std::string old = e.substr(prefix.size());
    // With "/g/Client" and an old value "/usr/lib" the result is "/g/Client:/usr/lib". An empty
    // old value adds no colon, since the loader reads an empty element as the current directory.
    e = prefix + dir + (old.empty() ? "" : ":" + old);
    return env;
  }
  env.push_back(prefix + dir);
  return env;
}

errors::Result<void> Do(const std::string& identifier, const Request& req) {
  if (!req.Env) return errors::Fail(errors::New("no environment loaded"));
  auto dep = req.Env->GetDependency(identifier);
  if (!dep) return errors::Fail(errors::New("game dependency not found"));
  if (auto sizes = checkFileSizes(*dep); !sizes) {
    auto err = errors::Errorf("game dependency %s has modified file size: %w", identifier, sizes.error());
    report::Capture(err);
    logging::Error("invalid game dependency file size", {{"error", err}});
    return errors::Fail(
        MakeLaunchError(err, ErrorNotification("launch_game.invalid_file_sizes", std::chrono::seconds(30))));
  }
  auto jre = req.Env->GetDependency("jre");
  if (!jre) return errors::Fail(errors::New("java dependency not found"));
  TRY(io::MkdirAll(orlith::UserDataDir()));
  // A request without an account ends in the same "no profile selected" error as an account
  // without a current profile.
  std::optional<account::Profile> profile = req.Account ? req.Account->GetCurrentProfile() : std::nullopt;
  if (!profile) return errors::Fail(errors::New("no profile selected"));

  std::string exe = dep->File();
  std::string clientDir = Join(dep->Directory, "Client");
  std::vector<std::string> args = {"--app-dir",           dep->Directory, "--user-dir",
                                   orlith::UserDataDir(), "--java-exec",  jre->File()};
  TRY(appendIdentity(args, *profile, req));

  // The arguments may hold session tokens by now, so they are logged through MaskArgs.
  logging::Info("starting game process", {{"game_package", identifier},
                                          {"game_build", dep->Build},
                                          {"game_version", dep->Version},
                                          {"binary", exe},
                                          {"args", MaskArgs(args)},
                                          {"client_dir", clientDir}});
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = process::ChildEnvironment();
  if (req.Watcher.empty()) {
    env = WithLibraryPath(std::move(env), clientDir);
  } else {
    // The watcher keeps the launcher's library path; it gives the game its own.
    std::vector<std::string> watched = req.Watcher;
    // WatchGame expects this exact order, with "--" third and the game's path right after it.
    watched.insert(watched.end(), {"--library-path", clientDir, "--"});
    watched.insert(watched.end(), argv.begin(), argv.end());
    argv = std::move(watched);
  }
  Outcome out = StartAndWatch(argv, clientDir, env, kWatch);
  // Folds the timeout into an error for the log line alone; the branches below look at the outcome
  // itself.
  std::optional<errors::Error> err = out.timedOut ? std::optional(ErrStartTimeout()) : out.err;
  logging::Info(
      "game process starter finished",
      {{"error", err}, {"exit_code", out.exitCode ? std::optional(std::to_string(*out.exitCode)) : std::nullopt}});

  if (out.timedOut) {
    logging::Info("game process started successfully (timeout reached)");
    // A supplied Exit may return, and Do then reports success; exitLauncher does not come back.
    if (req.Exit)
      req.Exit();
    else
      exitLauncher();
    return {};
  }
  if (out.err) {
    logging::Error("error starting game process", {{"error", *out.err}});
    report::Capture(*out.err);
    return errors::Fail(MakeLaunchError(*out.err, Crashed()));
  }
  // Quitting cleanly within the watch is no crash. A game ended by a signal arrives as -1 and so
  // falls through to the crash error, as does an exit status such as 1.
  if (!out.exitCode || *out.exitCode == 0) return {};
  auto exited = errors::Errorf("game process exited with code %d", *out.exitCode);
  logging::Error("game process exited prematurely", {{"exit_code", *out.exitCode}});
  report::Capture(exited);
  return errors::Fail(MakeLaunchError(exited, Crashed()));
}

}  // namespace launch
