// Version manifests of downloadable packages (the Java runtime of a channel, the launcher of a
// branch): a version and, per operating system and architecture, the archive's address and
// checksum.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/errors/errors.h"

namespace verget {

using Platform = std::string;  // "linux"
using Arch = std::string;      // "amd64"

struct Release {
  std::string URL;
  std::string SHA256;  // lower-case hex
};
void from_json(const nlohmann::json& j, Release& r);

struct Manifest {
  std::string Version;
  std::map<Platform, std::map<Arch, Release>> DownloadURL;

  // The release for this machine's OS and architecture, or none.
  std::optional<Release> PlatformRelease() const;
};
void from_json(const nlohmann::json& j, Manifest& m);

// The archive of a release is run once installed: outside development builds it must come
// over https and carry a well-formed SHA-256 (64 lower-case hex digits). `what` names the
// manifest in the error: "<what> version manifest has no valid sha256 checksum", or "<what>
// version manifest has an insecure release URL".
errors::Result<void> RequireTrusted(const Release& rel, const std::string& what);

// GET https://launcher.<domain>/version/<patchline>/<name>.json with the default client.
errors::Result<std::shared_ptr<const Manifest>> GetManifest(const std::string& patchline, const std::string& name);

}  // namespace verget
