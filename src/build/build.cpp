/*
 * Holds the version and branch, seeded from the build configuration, and reports the platform,
 * which environment variables can change only on the "dev" branch.
 */
#include "build/build.h"

#include <cstdlib>

#include "buildconfig.h"

namespace build {
namespace {
std::string gVersion = buildconfig::kVersion;
std::string gBranch = buildconfig::kBranch;

std::string DevOverride(const char* env, const char* fallback) {
  if (IsDev()) {
    const char* v = std::getenv(env);
    // An empty variable counts as unset and gives the fallback.
    if (v && *v) return v;
  }
  return fallback;
}
}  // namespace

const std::string& Version() { return gVersion; }
const std::string& Branch() { return gBranch; }
bool IsDev() { return gBranch == "dev"; }

std::string OS() { return DevOverride("ORLITH_LAUNCHER_OS", "linux"); }
std::string Arch() { return DevOverride("ORLITH_LAUNCHER_ARCH", "amd64"); }
Platform GetPlatform() { return Platform{OS(), Arch()}; }

// Setting the branch to "dev" also turns the platform overrides on.
void OverrideForTest(std::string version, std::string branch) {
  gVersion = std::move(version);
  gBranch = std::move(branch);
}

}  // namespace build
