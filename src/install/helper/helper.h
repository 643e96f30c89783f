// Housekeeping of a channel's game directories around an update: numbered build
// directories, the last known good build, the signature kept for each build, and build
// directories that no record points to any more. Nothing here saves the state; the caller
// does.
//
// Every directory removed or renamed here must lie inside the channel's directory and is
// resolved beneath the storage directory without following links, so neither a damaged
// state file nor a link placed in a build can make the launcher delete files elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "install/appstate/appstate.h"

namespace helper {

inline constexpr const char* kSigFile = "signature.pwr.sig";

// "build-<n>".
std::string BuildDirName(int64_t n);

// Moves the current build ("game") to its numbered directory, replacing whatever is there,
// and records it as the last known good build ("lkg"). Without a current build the "lkg"
// record is dropped and nothing on disk changes.
[[nodiscard]] errors::Result<void> DemoteLatestGame(appstate::State& state);

// Stores the signature of build `dep.Build` (version `dep.Version`) as downloaded and records
// it under "sig"; signatures of other versions stay.
[[nodiscard]] errors::Result<void> SaveSig(appstate::State& state, std::string_view bytes, const appstate::Dep& dep);

// Deletes the signature recorded for `version` with its directory and drops the record.
[[nodiscard]] errors::Result<void> RemoveSig(appstate::State& state, const std::string& version);

// Removes every directory under the channel's game package directory other than "latest"
// and the last known good build's. Goes on past a failed removal and returns all of them.
[[nodiscard]] errors::Result<void> CleanLostGameBuilds(const appstate::State& state);

// Deletes the directory of the install recorded under `identifier`, drops the record and
// the version's signature. Nothing recorded is not an error.
[[nodiscard]] errors::Result<void> DeleteInstall(appstate::State& state, const std::string& identifier);

// Fails unless `path` lies strictly inside the directory of the state's channel (and the
// channel's name is one that stays inside the install root).
[[nodiscard]] errors::Result<void> InChannelDir(const appstate::State& state, const std::string& path);

}  // namespace helper
