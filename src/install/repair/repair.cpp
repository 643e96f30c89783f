/*
 * Checks an installed build at two depths: whether recorded dependency files still exist, and
 * whether a whole tree agrees with its signature. ValidateGameFiles finds the tree and its
 * signature in the application state and hands both to ValidateDir, which runs the validator.
 * Reporter builds a callback that fits as the progress argument, and its gate is the only state
 * shared between threads here.
 */
#include "install/repair/repair.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/errors/format.h"
#include "base/io/progress.h"
#include "base/logging/log.h"
#include "base/throttle/every.h"
#include "engine/quarn/quarn.h"

namespace repair {

errors::Result<void> ValidateDependencies(const appstate::State& state) {
  for (const auto& [id, versions] : state.AllDependencies()) {
    for (const auto& [version, dep] : versions) {
      const std::string file = dep.File();
      if (file.empty()) continue;
      // stat follows links, so a link whose target is gone counts as missing too.
      struct stat st {};
      // Only a file known to be gone fails; anything else the examination says counts as there.
      if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
        logging::Error("previously installed dependency binary is missing",
                       {{"id", id}, {"version", version}, {"path", file}});
        return errors::Fail(errors::Errorf("dependency binary missing: %s@%s", id, version));
      }
      logging::Info("dependency binary exists", {{"id", id}, {"version", version}, {"path", file}});
    }
  }
  return {};
}

errors::Result<void> ValidateDir(const ctx::Context& c, const std::string& sigFile, const std::string& dir,
                                 const io::ProgressConsumer& consumer) {
  auto valid = quarn::Validate({.signatureFile = sigFile, .dir = dir, .cancel = c, .progress = &consumer});
  // Looked at before the result: once `c` has ended, callers get the one cancel error, whatever
  // the validator returned.
  if (c.Done()) return errors::Fail(update::ErrUpdateCanceled());
  return valid;
}

errors::Result<void> ValidateGameFiles(const ctx::Context& c, const std::string& package, const std::string& version,
                                       const appstate::State& state, const Progress& progress) {
  auto sig = state.FindDependency("sig", version);
  // Looked up under the same version as the build, since a signature describes the files of one
  // build only.
  if (!sig) return errors::Fail(errors::Errorf("no game signature dependency found for version %q", version));
  auto game = state.FindDependency(package, version);
  if (!game) return errors::Fail(errors::Errorf("no game dependency found for version %q", version));
  const std::string sigFile = sig->File();
  const std::string& dir = game->Directory;
  logging::Debug("validating game files", {{"sig_file", sigFile}, {"install_dir", dir}});

  // The validator gets this by address, so it has to live until ValidateDir has returned.
  io::ProgressConsumer consumer;
  if (progress) consumer.on_progress = progress;
  TRY(ValidateDir(c, sigFile, dir, consumer));

  logging::Debug("game file validation complete");
  return {};
}

Progress Reporter(const update::Listen& listen, update::EventInfo info) {
  // The validator reports from its worker threads; the gate and the order of the events
  // stay consistent under one lock.
  struct Gate {
    std::mutex mu;
    double last = 0;
  };
  // std::function may copy the lambda; the shared pointer keeps one gate and one lock for all
  // copies.
  return [&listen, info = std::move(info), gate = std::make_shared<Gate>()](double f) {
    // The gate sees the fraction scaled but without the offset. With Scale 0.2 and Offset 0.8, f =
    // 0.5 becomes 0.1 at the gate and is reported as 0.9.
    if (info.Scale > 0) f *= info.Scale;
    std::lock_guard lock(gate->mu);
    if (!throttle::ProgressGate(&gate->last, f)) return;
    listen.Event(update::Event{
        .Message = info.Message, .Progress = f + info.Offset, .CancelInfo = update::CancellingValidation()});
  };
}

}  // namespace repair
