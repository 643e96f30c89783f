/*
 * Holds the process's version, branch and self-update flag, seeded from compile-time constants.
 * The branch steers the rest: only the exact value "dev" makes IsDev true, and that in turn opens
 * the environment overrides for OS and architecture. The test overrides write the same globals
 * that the getters read, so a reference obtained earlier shows the new value.
 */
#include "system/build/build.h"

#include <cstdlib>
#include <string_view>

#include "buildconfig.h"

namespace build {
namespace {

// The test-only launcher variants (src/app/launcher/CMakeLists.txt) compile this file again with
// an identity of their own; their object takes the place of the library's at link time.
#if defined(ORLITH_VARIANT_VERSION) && defined(ORLITH_VARIANT_BRANCH)
constexpr const char* kVersion = ORLITH_VARIANT_VERSION;
constexpr const char* kBranch = ORLITH_VARIANT_BRANCH;
constexpr bool kTestVariant = true;
static_assert(std::string_view(kBranch) != "release", "a test variant must never pass for a release build");
#else
constexpr const char* kVersion = buildconfig::kVersion;
constexpr const char* kBranch = buildconfig::kBranch;
constexpr bool kTestVariant = false;
#endif

std::string gVersion = kVersion;
std::string gBranch = kBranch;
bool gSelfUpdates = buildconfig::kSelfUpdate;

std::string DevOverride(const char* env, const char* fallback) {
  if (IsDev()) {
    const char* v = std::getenv(env);
    // An empty variable counts as unset: with ORLITH_LAUNCHER_ARCH set to nothing, Arch() still
    // gives "amd64".
    if (v && *v) return v;
  }
  return fallback;
}
}  // namespace

const std::string& Version() { return gVersion; }
const std::string& Branch() { return gBranch; }
bool IsDev() { return gBranch == "dev"; }
// kTestVariant is needed beside IsDev(): a variant built with a stage branch is not "dev" yet must
// reach local services.
bool TrustsCaBundleVariable() { return IsDev() || kTestVariant; }
bool SelfUpdates() { return gSelfUpdates; }

std::string OS() { return DevOverride("ORLITH_LAUNCHER_OS", "linux"); }
std::string Arch() { return DevOverride("ORLITH_LAUNCHER_ARCH", "amd64"); }
Platform GetPlatform() { return Platform{OS(), Arch()}; }

void OverrideForTest(std::string version, std::string branch) {
  gVersion = std::move(version);
  gBranch = std::move(branch);
}

void OverrideSelfUpdatesForTest(bool selfUpdates) { gSelfUpdates = selfUpdates; }

}  // namespace build
