/*
 * Keeps three caches of server answers: Java manifests by channel, the launcher manifest, and
 * patch plans by request. Each is a function-local static, built on first use from kMaxAge and the
 * function that fetches its value. The public getters go through these caches, and
 * InvalidateVersionManifests resets them together.
 */
#include <chrono>
#include <tuple>

#include "base/logging/log.h"
#include "base/throttle/every.h"
#include "install/pkg/pkg.h"
#include "system/build/build.h"

namespace pkg {

namespace {

constexpr auto kMaxAge = std::chrono::minutes(10);

using ManifestPtr = std::shared_ptr<const verget::Manifest>;

throttle::EveryMap<std::string, ManifestPtr>& JavaManifests() {
  static throttle::EveryMap<std::string, ManifestPtr> cache(
      kMaxAge, [](const std::string& channel) { return verget::GetManifest(channel, "jre"); });
  return cache;
}

throttle::Every<ManifestPtr>& LauncherManifests() {
  // The branch is read inside the lambda, so at each fetch and not once when the cache is built.
  static throttle::Every<ManifestPtr> cache(kMaxAge, [] { return verget::GetManifest(build::Branch(), "launcher"); });
  return cache;
}

}  // namespace

// Defined in game.cpp: the plan request.
errors::Result<GamePatchSet> requestPatchSet(const GamePatchReq& req);

namespace {
throttle::EveryMap<GamePatchReq, GamePatchSet>& PatchSets() {
  static throttle::EveryMap<GamePatchReq, GamePatchSet> cache(kMaxAge, requestPatchSet);
  return cache;
}
}  // namespace

errors::Result<ManifestPtr> JavaManifest(const std::string& channel) { return JavaManifests().Get(channel); }
errors::Result<ManifestPtr> LauncherManifest() { return LauncherManifests().Get(); }
errors::Result<GamePatchSet> GetPatchSet(const GamePatchReq& req) { return PatchSets().Get(req); }

void InvalidateVersionManifests() {
  logging::Debug("invalidating cached version manifests");
  LauncherManifests().Invalidate();
  JavaManifests().Invalidate();
  PatchSets().Invalidate();
}

bool GamePatchReq::operator<(const GamePatchReq& o) const {
  // The client pointer decides only when build and channel tie, and it compares by address: two
  // clients asking for build 5 of "release" are separate keys.
  return std::tie(from, ch) < std::tie(o.from, o.ch) || (from == o.from && ch == o.ch && client.get() < o.client.get());
}

}  // namespace pkg
