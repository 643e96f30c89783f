// The launcher's identity, fixed when the executable is built.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace build {

// Build settings; empty values stop start-up.
const std::string& Version();
const std::string& Branch();
bool IsDev();

// Whether ORLITH_LAUNCHER_CA_BUNDLE may name the authorities to trust: in development builds,
// and in the test-only launcher variants that play a stage build against the local services.
// Never in a build that players run.
bool TrustsCaBundleVariable();

// Whether the launcher updates itself; false in a build that a package manager installs.
bool SelfUpdates();

struct Platform {
  std::string OS;
  std::string Arch;

  std::string String() const { return OS + "-" + Arch; }
  bool Equals(const Platform& o) const { return OS == o.OS && Arch == o.Arch; }
};
inline void to_json(nlohmann::json& j, const Platform& p) { j = nlohmann::json{{"os", p.OS}, {"arch", p.Arch}}; }
inline void from_json(const nlohmann::json& j, Platform& p) {
  p.OS = j.value("os", std::string());
  p.Arch = j.value("arch", std::string());
}

// "linux"/"amd64", overridable through the environment in "dev" builds only; read on every call.
std::string OS();
std::string Arch();
Platform GetPlatform();

// Tests only: replace the build settings of this process.
void OverrideForTest(std::string version, std::string branch);
void OverrideSelfUpdatesForTest(bool selfUpdates);

}  // namespace build
