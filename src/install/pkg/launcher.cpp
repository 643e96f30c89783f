/*
 * Updates the running launcher by replacing it with a newly downloaded one. The check compares the
 * manifest of the build's own branch with the running version and yields a LauncherUpdate, or a
 * null pointer when there is nothing to do. Applying it sizes and fetches the archive, unpacks it
 * into a version directory, test-runs the new executable and starts that executable as a helper
 * that does the replacing. The handover must come last, since on success it ends this process and
 * nothing after it runs.
 */
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/errors/format.h"
#include "base/io/files.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "install/extract/extract.h"
#include "install/pkg/pkg.h"
#include "net/download/download.h"
#include "system/build/build.h"
#include "system/fork/fork.h"
#include "system/orlith/orlith.h"
#include "system/process/process.h"

namespace pkg {

namespace {

// The executable inside an unpacked launcher archive, by the end of its path.
const std::vector<std::string> kLauncherBinaries = {"/orlith-launcher", "\\orlith-launcher.exe"};

// A launcher's -test only sets up logging; one that hangs is as broken as one that fails.
constexpr auto kTestRunLimit = std::chrono::seconds(60);

errors::Error NotFunctional() { return errors::New("orlith-launcher binary is not functional"); }

// Uses the error_code overload so that a failed clean-up is only logged and can't hide the error
// the caller is about to return. A directory that doesn't exist counts as removed.
void RemoveDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) logging::Warn("could not remove launcher version directory", {{"dir", dir}, {"error", ec.message()}});
}

errors::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminator and cuts a long path silently, so a completely filled buffer may
  // hold a truncated path and is refused. errno means something only when n is negative, hence the
  // explicit ENAMETOOLONG for the other case.
  if (n < 0 || static_cast<size_t>(n) == sizeof buf)
    return errors::Fail(io::MakeOsError("readlink", "/proc/self/exe", n < 0 ? errno : ENAMETOOLONG));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string Launcher::currentVersion() const { return build::Version(); }

void Launcher::logError(const errors::Error& err) const {
  logging::Error("launcher update check error", {{"error", err}});
  report::Capture(err);
}

// A null pointer in a successful result means "no update". Both early exits come before the
// manifest is asked for.
errors::Result<std::shared_ptr<update::Interface>> Launcher::CheckForUpdate(const std::shared_ptr<appstate::State>&,
                                                                            auth::Controller*) {
  if (!build::SelfUpdates()) {
    logging::Info("skipping launcher update check since the package manager updates this launcher",
                  {{"version", currentVersion()}});
    return std::shared_ptr<update::Interface>();
  }
  const std::string& branch = build::Branch();
  if (branch != "release" && branch != "stage") {
    logging::Warn("skipping launcher update check since branch cannot self-update",
                  {{"branch", branch}, {"version", currentVersion()}});
    return std::shared_ptr<update::Interface>();
  }
  return checkManifest();
}

// Only a failure to get the manifest is returned as an error. A missing release, an empty URL or a
// refused release is logged and reported through logError, then answered with null like an
// up-to-date launcher.
errors::Result<std::shared_ptr<update::Interface>> Launcher::checkManifest() {
  ASSIGN_OR_RETURN(auto manifest, LauncherManifest());
  auto rel = manifest->PlatformRelease();
  if (!rel) {
    logError(errors::Errorf("no release found for platform %s/%s", build::OS(), build::Arch()));
    return std::shared_ptr<update::Interface>();
  }
  if (rel->URL.empty()) {
    logError(errors::New("launcher version manifest has empty release URL"));
    return std::shared_ptr<update::Interface>();
  }
  // Comes before the version comparison, so a refused release is reported even when its version
  // equals ours.
  if (auto trusted = verget::RequireTrusted(*rel, "launcher"); !trusted) {
    logError(trusted.error());
    return std::shared_ptr<update::Interface>();
  }
  // Any other text, older included, is an update: the manifest names the branch's launcher.
  if (manifest->Version == currentVersion()) return std::shared_ptr<update::Interface>();
  return std::shared_ptr<update::Interface>(std::make_shared<LauncherUpdate>(manifest->Version, *rel));
}

std::string LauncherUpdate::versionDir() const { return orlith::VersionDir(pkg, build::Branch(), install); }

// Counts the archive and its unpacked tree together, because the archive is deleted only after
// extraction. With kUnpackFactor 4, a 100 MB archive needs 500 MB. An unknown size stays -1, which
// CheckRoom lets pass.
int64_t LauncherUpdate::diskNeed() const { return downloadSize < 0 ? -1 : downloadSize * (1 + kUnpackFactor); }

errors::Result<void> LauncherUpdate::Apply(const update::Listen& listen, const ctx::Context& c) {
  listen.Event(update::Event{.Message = {"updating_launcher"}, .Progress = 0});
  // A size already known is kept, while -1 is asked for again on the next Apply.
  if (downloadSize < 0) downloadSize = RemoteSize(rel.URL);
  TRY(CheckRoom("the launcher update", diskNeed()));
  auto done = downloadAndHandOver(listen, c);
  // Only a failure returns; its archive and unpacked directory are gone by now.
  if (!done) return errors::Fail(WhenFull("the launcher update", diskNeed(), done.error()));
  return done;
}

errors::Result<void> LauncherUpdate::downloadAndHandOver(const update::Listen& listen, const ctx::Context& c) {
  // The phases share one progress bar: the download fills 0 to 0.6, extraction 0.6 to 0.8, then
  // validation starts at 0.8 and the handover at 0.9.
  update::EventInfo dl{.Message = {"downloading_launcher", {{"version", install}}}, .Scale = 0.6, .Offset = 0};
  ASSIGN_OR_RETURN(std::string archive, Download(c, rel.URL, rel.SHA256, listen, dl));
  // Catches a cancel that arrives as the download finishes. The context isn't consulted after this
  // point.
  if (c.Done()) {
    ::unlink(archive.c_str());
    return errors::Fail(update::ErrUpdateCanceled());
  }

  update::EventInfo ex{.Message = {"extracting_launcher"}, .Scale = 0.2, .Offset = 0.6};
  listen.Event(update::Event{.Message = ex.Message, .Progress = ex.Offset, .CancelInfo = update::CancellingUpdates()});
  const std::string dir = versionDir();
  auto extracted = extract::Archive(archive, dir, extract::Reporter(listen, ex));
  ::unlink(archive.c_str());
  // A failed extraction may leave part of the tree behind, so the directory goes too.
  if (!extracted) {
    RemoveDir(dir);
    return errors::Fail(errors::Errorf("error extracting launcher package: %w", extracted.error()));
  }

  // Every failure from here on leaves the running launcher as it is, without the new one.
  listen.Event(update::Event{.Message = {"validating_files_launcher"}, .Progress = 0.8});
  auto bin = io::FindExecutable(dir, kLauncherBinaries);
  if (!bin) {
    RemoveDir(dir);
    return errors::Fail(errors::New("could not find orlith-launcher binary"));
  }
  if (auto valid = validateBin(*bin); !valid) {
    RemoveDir(dir);
    return valid;
  }
  listen.Event(update::Event{.Message = {"updating_launcher"}, .Progress = 0.9});
  auto handedOver = selfUpdate(*bin);
  // Reached only when the handover failed. On success the process has ended and the directory
  // stays, as the helper runs from it.
  RemoveDir(dir);
  return handedOver;
}

errors::Result<void> LauncherUpdate::validateBin(const std::string& path) const {
  TRY(io::MakeExecutable(path));
  std::vector<std::string> argv = {path, "-test"};
  std::vector<std::string> env = process::ChildEnvironment();
  // These arrays point into the strings of argv and env, so neither vector may change before the
  // spawn. Both arrays must end with a null pointer.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Its output is of no use to anyone.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The actions run in the order added: stderr copies descriptor 1, so stdout must already point
  // at /dev/null.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    logging::Error("failed to start launcher test run", {{"bin", path}, {"error", std::strerror(rc)}});
    return errors::Fail(NotFunctional());
  }
  const auto deadline = std::chrono::steady_clock::now() + kTestRunLimit;
  int status = 0;
  for (;;) {
    // With WNOHANG the call returns 0 while the child still runs, so the loop sleeps 20 ms and
    // looks again until the deadline.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return errors::Fail(NotFunctional());
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      logging::Error("launcher test run timed out", {{"bin", path}});
      return errors::Fail(NotFunctional());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child killed by a signal has no exit status, so WIFEXITED is tested first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return errors::Fail(NotFunctional());
  return {};
}

errors::Result<void> LauncherUpdate::selfUpdate(const std::string& path) const {
  ASSIGN_OR_RETURN(std::string self, ExecutablePath());
  // The helper gets the process to wait for, its own path as the source and our executable as the
  // destination.
  const std::vector<std::string> args = {
      "-start-pid",    std::to_string(::getpid()), "-source-exe", path, "-dest-exe", self, "-launcher-patchline",
      build::Branch(), "-launcher-version",        install};
  logging::Info("spawning update helper process", {{"bin", path}, {"args", args}});
  // A helper that fails to start returns here, leaving this process running so the caller can
  // clean up.
  TRY(forking::RunElevated(path, args));
  // The helper waits for this process to end before it replaces our executable: end now,
  // without unwinding the update in progress.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace pkg
