// Repairing an installed game build: the same build is installed again from the channel's
// full installation into the work directory, validated, and put in the build's place in one
// step, as an update's result is. The build's records, the other build of the channel and
// the state's other entries stay as they are.
//
// With a plan of one full-installation step the patch writes only the files the build's
// check found damaged or missing; the intact ones enter the work directory as hard links,
// and files the build should not have are left out. A longer plan is applied whole.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "install/appstate/appstate.h"
#include "install/pkg/pkg.h"
#include "install/update/update.h"
#include "net/http/client.h"

namespace pkg {

class GameRepair {
 public:
  // `package` is "game" or "lkg"; `build` its record in `env`; `plan` ends with that build.
  GameRepair(std::shared_ptr<appstate::State> env, std::string package, appstate::Dep build, GamePatchSet plan,
             std::shared_ptr<const http::Client> client);

  // Sends update events as an update does; a cancelled `c` gives update::ErrUpdateCanceled
  // and leaves the build as it was.
  errors::Result<void> Apply(const update::Listen& listen, const ctx::Context& c);

  // The build's directory.
  const std::string& buildDir() const { return build_.Directory; }
  // The plan's steps, downloads and staging directories, and the work directory.
  const GameUpdate& work() const { return work_; }
  // The paths written by the last Apply when it could restrict the patch; none when it
  // wrote the whole build.
  const std::optional<std::set<std::string>>& rewritten() const { return rewritten_; }

 private:
  errors::Result<void> repair(const update::Listen& listen, const ctx::Context& c);
  errors::Result<void> applySteps(const update::Listen& listen, const ctx::Context& c);
  errors::Result<void> handOver();

  std::shared_ptr<appstate::State> env_;
  std::string package_;
  appstate::Dep build_;
  GameUpdate work_;
  std::optional<std::set<std::string>> rewritten_;
};

// The repair of the build recorded under `package` ("game" or "lkg") with `version`: the
// channel's plan from build 0, up to the step that makes that build.
errors::Result<std::unique_ptr<GameRepair>> NewGameRepair(std::shared_ptr<appstate::State> env,
                                                          const std::string& package, const std::string& version,
                                                          std::shared_ptr<const http::Client> client);

}  // namespace pkg
