/*
 * Fetches version manifests and picks the release that fits this machine. A manifest maps
 * operating system to architecture to release; callers look up their entry and can then have its
 * address and checksum checked. Fetching and lookup do not run that check themselves.
 */
#include "services/verget/verget.h"

#include "net/jsonapi/json.h"
#include "services/endpoints/endpoints.h"
#include "system/build/build.h"

namespace verget {

void from_json(const nlohmann::json& j, Release& r) {
  r.URL = j.value("url", std::string());
  r.SHA256 = j.value("sha256", std::string());
}

void from_json(const nlohmann::json& j, Manifest& m) {
  m.Version = j.value("version", std::string());
  // Cleared first so that a missing or null download_url gives an empty map even when `m` held
  // entries before.
  m.DownloadURL.clear();
  if (auto it = j.find("download_url"); it != j.end() && !it->is_null())
    m.DownloadURL = it->get<std::map<Platform, std::map<Arch, Release>>>();
}

std::optional<Release> Manifest::PlatformRelease() const {
  auto os = DownloadURL.find(build::OS());
  if (os == DownloadURL.end()) return std::nullopt;
  auto arch = os->second.find(build::Arch());
  if (arch == os->second.end()) return std::nullopt;
  return arch->second;
}

errors::Result<void> RequireTrusted(const Release& rel, const std::string& what) {
  // Development builds skip both checks.
  if (build::IsDev()) return {};
  // Upper-case digits are refused too. The length test is needed because an empty string contains
  // no wrong character and would pass the search.
  bool hex = rel.SHA256.size() == 64 && rel.SHA256.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) return errors::Fail(errors::New(what + " version manifest has no valid sha256 checksum"));
  if (!rel.URL.starts_with("https://"))
    return errors::Fail(errors::New(what + " version manifest has an insecure release URL"));
  return {};
}

errors::Result<std::shared_ptr<const Manifest>> GetManifest(const std::string& patchline, const std::string& name) {
  ASSIGN_OR_RETURN(auto m, jsonapi::Get<Manifest>(nullptr, endpoints::LauncherVersionManifest(patchline, name)));
  return std::make_shared<const Manifest>(std::move(m));
}

}  // namespace verget
