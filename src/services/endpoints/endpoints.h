// Where the publisher's services live: https://<host label>.<base domain><path>. The base
// domain follows the build's branch and is fixed for the life of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace endpoints {

// The production domain on the "release" branch, the non-production one on every other.
std::string BaseDomain();
// "https://<label>.<base domain>".
std::string ServiceBase(const std::string& label);

std::string AccountLauncherData();  // GET, query keys os and arch
std::string AcceptEula();           // POST, no body
std::string GameSession();          // POST, JSON body
std::string OAuthAuth();            // opened in the system browser
std::string OAuthToken();           // POST, form-encoded
std::string OAuthRedirect();        // the OAuth redirect URI
std::string NewsFeed();             // GET, per branch

// "/patches/<os>/<arch>/<channel>/<from build>" on the account-data host. The names are
// percent-encoded as path segments here and in the manifest URL below.
std::string GamePatchSet(const std::string& channel, int64_t fromBuild);
// "/version/<first>/<second>.json" on the launcher host.
std::string LauncherVersionManifest(const std::string& first, const std::string& second);

// Tests only: recompute the table from the current branch, or from `domain` when given.
void ResetForTest(std::optional<std::string> domain = std::nullopt);

}  // namespace endpoints
