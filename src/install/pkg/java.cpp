#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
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
#include "install/pkg/publish.h"
#include "net/download/download.h"
#include "system/build/build.h"
#include "system/orlith/orlith.h"
#include "system/process/process.h"

namespace pkg {

namespace {

const std::vector<std::string> kJavaBinaries = {"bin/java", "bin\\java.exe", "bin/java.exe"};

void RemoveTree(const std::string& dir, std::error_code& ec) { std::filesystem::remove_all(dir, ec); }

}  // namespace

errors::Result<std::shared_ptr<update::Interface>> Java::CheckForUpdate(const std::shared_ptr<appstate::State>& state,
                                                                        auth::Controller*) {
  ASSIGN_OR_RETURN(auto manifest, JavaManifest(state->Channel()));
  auto rel = manifest->PlatformRelease();
  if (!rel) return errors::Fail(errors::New("no version manifest found for platform"));
  // Checked before anything is removed: the runtime is run, so only a checksummed archive will do.
  TRY(verget::RequireTrusted(*rel, "java"));
  auto installed = state->GetDependency("jre");
  // Any other text, lower included, is an update: the channel pins its runtime.
  if (installed && installed->Version == manifest->Version) return std::shared_ptr<update::Interface>();
  std::optional<std::string> remove;
  if (installed) remove = installed->Version;
  auto pending = std::make_shared<JavaUpdate>(state, remove, manifest->Version, *rel);
  pending->downloadSize = RemoteSize(rel->URL);
  return std::shared_ptr<update::Interface>(std::move(pending));
}

std::string JavaUpdate::latestDir() const { return orlith::VersionDir(pkg, env->Channel(), "latest"); }
std::string JavaUpdate::freshDir() const { return orlith::VersionDir(pkg, env->Channel(), ".latest-new"); }

void JavaUpdate::Populate(update::List& list) const {
  list.WithAction(remove ? update::kActionUpdate : update::kActionInstall);
  list.AddDownload(downloadSize);
}

std::string JavaUpdate::what() const { return remove ? "the Java runtime update" : "the Java runtime installation"; }

int64_t JavaUpdate::diskNeed() const { return downloadSize < 0 ? -1 : downloadSize * (1 + kUnpackFactor); }

void JavaUpdate::uninstall(const std::string& dir) const {
  std::error_code ec;
  RemoveTree(dir, ec);
  if (ec) {
    auto err = errors::New("unlinkat " + dir + ": " + ec.message());
    report::Capture(err);
    logging::Warn("failed to remove old java installation",
                  {{"version", remove.value_or("")}, {"error", err}, {"dir", dir}});
  }
}

errors::Result<void> JavaUpdate::validateBin(const std::string& path, const ctx::Context& c) const {
  if (build::IsDev() && std::getenv("ORLITH_LAUNCHER_NO_TEST_RUN_BINARIES") != nullptr) {
    logging::Debug("skipping binary test run", {{"bin", path}});
    return {};
  }
  if (c.Done()) return errors::Fail(update::ErrUpdateCanceled());
  std::string arg0 = path, arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  // The runtime runs with the launcher's clean child environment, as the game will.
  std::vector<std::string> env = process::ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // In a process group of its own: whatever the runtime starts ends with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return errors::Fail(errors::Errorf("failed to start java process: %w",
                                       errors::New("fork/exec " + path + ": " + std::strerror(rc))));
  }
  int status = 0;
  auto stop = [&] {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  // A runtime that never ends must not stall the update for good, nor a closing window.
  const auto deadline = std::chrono::steady_clock::now() + testRunLimit;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int e = errno;
      ::kill(-pid, SIGKILL);
      return errors::Fail(
          errors::Errorf("failed to wait for java process: %w", errors::New(std::string("wait: ") + std::strerror(e))));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      return errors::Fail(errors::Errorf("java validation did not finish within %d ms", testRunLimit.count()));
    }
    if (c.WaitFor(std::chrono::milliseconds(20))) {
      logging::Info("java test run cancelled", {{"bin", path}});
      stop();
      return errors::Fail(update::ErrUpdateCanceled());
    }
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) return errors::Fail(errors::Errorf("java validation failed with exit code %d", code));
  return {};
}

errors::Result<void> JavaUpdate::Apply(const update::Listen& listen, const ctx::Context& c) {
  listen.Event(update::Event{.Message = {"cleaning_files_java"}, .Progress = 0});
  // The new runtime is unpacked beside the installed one, which stays installed and recorded
  // until the new one has run: a failed or cancelled update leaves the game playable.
  std::error_code leftover;
  RemoveTree(freshDir(), leftover);  // of an update that never finished
  if (downloadSize < 0) downloadSize = RemoteSize(rel.URL);
  TRY(CheckRoom(what(), diskNeed()));
  auto installed = installRuntime(listen, c);
  // Past installRuntime its archive and unpacked tree are gone.
  if (!installed) return errors::Fail(WhenFull(what(), diskNeed(), installed.error()));
  return installed;
}

errors::Result<void> JavaUpdate::installRuntime(const update::Listen& listen, const ctx::Context& c) {
  const std::string fresh = freshDir();
  listen.Event(update::Event{.Message = {"updating_java"}, .Progress = 0});

  update::EventInfo dl{.Message = {"downloading_java", {{"version", install}}}, .Scale = 0.4, .Offset = 0.1};
  listen.Event(update::Event{.Message = dl.Message, .Progress = dl.Offset, .CancelInfo = update::CancellingUpdates()});
  ASSIGN_OR_RETURN(std::string archive, KeptDownload(c, rel.URL, rel.SHA256, "jre " + install, listen, dl));

  // From here on the archive goes in every case, and a runtime that did not make it goes too.
  bool installed = false;
  struct Cleanup {
    const std::string& fresh;
    const std::string& url;
    const bool& installed;
    ~Cleanup() {
      download::Discard(url);
      if (!installed) {
        std::error_code ec;
        RemoveTree(fresh, ec);
      }
    }
  } cleanup{fresh, rel.URL, installed};

  if (c.Done()) return errors::Fail(update::ErrUpdateCanceled());

  update::EventInfo ex{.Message = {"extracting_java"}, .Scale = 0.4, .Offset = 0.5};
  listen.Event(update::Event{.Message = ex.Message, .Progress = ex.Offset, .CancelInfo = update::CancellingUpdates()});
  if (auto done = extract::Archive(archive, fresh, extract::Reporter(listen, ex), extract::StripRootDir); !done)
    return errors::Fail(errors::Errorf("error extracting java package: %w", done.error()));

  listen.Event(update::Event{.Message = {"validating_files_java"}, .Progress = 0.9});
  auto bin = io::FindExecutable(fresh, kJavaBinaries);
  if (!bin) return errors::Fail(errors::New("could not find java binary"));
  TRY(validateBin(*bin, c));

  // On disk, then in place of the old runtime, then recorded: a crash leaves either runtime
  // at the recorded path.
  if (auto r = PublishDir(fresh, latestDir()); !r)
    return errors::Fail(errors::Errorf("error installing java package: %w", r.error()));
  installed = true;
  appstate::Dep dep;
  dep.Version = install;
  dep.Directory = latestDir();
  dep.Binary = std::filesystem::path(*bin).lexically_relative(fresh).string();
  env->SetDependency(pkg, nullptr);  // the replaced runtime's record
  env->SetDependency(pkg, &dep);
  env->Save("update_java");
  // The runtime it replaced, if any, now sits where the new one was unpacked.
  uninstall(fresh);
  listen.Event(update::Event{.Message = {"updated_java"}, .Progress = 1});
  return {};
}

}  // namespace pkg
