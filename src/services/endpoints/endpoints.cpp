/*
 * Builds the URLs of the publisher's services from one base domain chosen by the build's branch.
 * The fixed URLs are assembled together into a table on first use, and the plain accessors copy
 * one string out of it. URLs that take arguments are put together per call from the table's
 * domain, with text arguments of the path going through Segment. The mutex guards the table
 * pointer alone, since the table behind it is const once published.
 */
#include "services/endpoints/endpoints.h"

#include <cctype>
#include <memory>
#include <mutex>

#include "buildconfig.h"
#include "system/build/build.h"

namespace endpoints {
namespace {

struct Table {
  std::string domain;
  std::string accountData, acceptEula, gameSession, oauthAuth, oauthToken, oauthRedirect, newsFeed;
};

std::shared_ptr<const Table> Make(std::string domain) {
  auto t = std::make_shared<Table>();
  t->domain = std::move(domain);
  // Reads t->domain through the captured pointer, so the domain must be stored before the first
  // call.
  auto base = [&](const char* label) { return std::string("https://") + label + "." + t->domain; };
  t->accountData = base("account-data") + "/my-account/get-launcher-data";
  t->acceptEula = base("account-data") + "/my-account/accept-eula";
  t->gameSession = base("sessions") + "/game-session/new";
  t->oauthAuth = base("oauth.accounts") + "/oauth2/auth";
  t->oauthToken = base("oauth.accounts") + "/oauth2/token";
  t->oauthRedirect = base("accounts") + "/consent/client";
  t->newsFeed = base("launcher") + "/launcher-feed/" + build::Branch() + "/feed.json";
  return t;
}

// One path segment from a name the services chose (a channel, a patchline): anything but the
// unreserved characters is percent-encoded, so "?", "#", "/" or "%" in a name stay inside its
// segment, and a name of dots is never read as "." or "..".
std::string Segment(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  bool dots = !name.empty() && name.find_first_not_of('.') == std::string::npos && name.size() <= 2;
  std::string out;
  // The unsigned type matters twice: std::isalnum is undefined for negative values other than EOF,
  // and c >> 4 must stay an index from 0 to 15. "a/b" becomes "a%2Fb", since '/' is 0x2F.
  for (unsigned char c : name) {
    bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !dots);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string DomainForBranch() {
  return build::Branch() == "release" ? buildconfig::kProdDomain : buildconfig::kNonProdDomain;
}

std::mutex gMu;
std::shared_ptr<const Table> gTable;

// Returns a shared owner, so a caller's table stays alive if ResetForTest swaps the pointer
// meanwhile. Make runs under the lock and must not call back into Get, because gMu is not
// recursive.
std::shared_ptr<const Table> Get() {
  std::lock_guard lk(gMu);
  if (!gTable) gTable = Make(DomainForBranch());
  return gTable;
}

}  // namespace

std::string BaseDomain() { return Get()->domain; }
std::string ServiceBase(const std::string& label) { return "https://" + label + "." + Get()->domain; }
std::string AccountLauncherData() { return Get()->accountData; }
std::string AcceptEula() { return Get()->acceptEula; }
std::string GameSession() { return Get()->gameSession; }
std::string OAuthAuth() { return Get()->oauthAuth; }
std::string OAuthToken() { return Get()->oauthToken; }
std::string OAuthRedirect() { return Get()->oauthRedirect; }
std::string NewsFeed() { return Get()->newsFeed; }

std::string GamePatchSet(const std::string& channel, int64_t fromBuild) {
  return ServiceBase("account-data") + "/patches/" + Segment(build::OS()) + "/" + Segment(build::Arch()) + "/" +
         Segment(channel) + "/" + std::to_string(fromBuild);
}

std::string LauncherVersionManifest(const std::string& first, const std::string& second) {
  return ServiceBase("launcher") + "/version/" + Segment(first) + "/" + Segment(second) + ".json";
}

void ResetForTest(std::optional<std::string> domain) {
  std::lock_guard lk(gMu);
  gTable = Make(domain ? std::move(*domain) : DomainForBranch());
}

}  // namespace endpoints
