/*
 * Composes the launcher's identifying strings from the build's branch and version, with UserAgent
 * supplying the first header's value.
 */
#include "system/orlith/useragent.h"

#include "system/build/build.h"

namespace orlith {

std::string UserAgent() {
  // Version "1.2" gives "orlith-launcher/1.2" here, and "orlith-launcher/beta/1.2" on branch
  // "beta".
  if (build::Branch() == "release") return "orlith-launcher/" + build::Version();
  return "orlith-launcher/" + build::Branch() + "/" + build::Version();
}

std::array<std::pair<std::string, std::string>, 3> IdentificationHeaders() {
  return {{{"User-Agent", UserAgent()},
           {"X-Orlith-Launcher-Version", build::Version()},
           {"X-Orlith-Launcher-Branch", build::Branch()}}};
}

}  // namespace orlith
