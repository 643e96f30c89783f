#include "store.h"

#include <algorithm>
#include <filesystem>

#include "util.h"

namespace devservices {
namespace {

constexpr auto kCodeTtl = std::chrono::minutes(5);
constexpr auto kAuthTtl = std::chrono::minutes(30);

TokenReply OAuthError(int status, const std::string& error, const std::string& description) {
  return {status, {{"error", error}, {"error_description", description}}};
}

bool ValidVerifier(const std::string& v) {
  if (v.size() < 43 || v.size() > 128) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

nlohmann::json AccountsJson(const std::vector<Account>& accounts) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& a : accounts) {
    nlohmann::json profiles = nlohmann::json::array();
    for (const auto& p : a.profiles)
      profiles.push_back({{"username", p.username}, {"uuid", p.uuid}, {"entitlements", p.entitlements}});
    arr.push_back({{"username", a.username}, {"password", a.password}, {"profiles", profiles}});
  }
  return {{"accounts", arr}};
}

// Three demo accounts: two profiles on the default channels, one profile that may also play
// beta, and an account without any profile.
std::vector<Account> DemoAccounts() {
  auto pw = [] { return RandomToken(9); };
  return {
      {"demo", pw(), {{"Aster", RandomUuid(), {"game.base"}}, {"Bramble", RandomUuid(), {"game.base"}}}},
      {"tester", pw(), {{"Cinder", RandomUuid(), {"game.base", "patchline.beta"}}}},
      {"empty", pw(), {}},
  };
}

}  // namespace

std::vector<std::string> SplitScopes(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string JoinScopes(const std::vector<std::string>& s) {
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : " ") + x;
  return out;
}

std::string S256(const std::string& verifier) { return Base64Url(Sha256(verifier), false); }

errors::Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir) {
  auto store = std::unique_ptr<Store>(new Store());
  std::string path = dataDir + "/accounts.json";
  if (!std::filesystem::exists(path)) {
    store->accounts_ = DemoAccounts();
    // The demo passwords are made here, on the user's machine, and readable by the user only.
    auto w = WriteFileAtomic(path, AccountsJson(store->accounts_).dump(2) + "\n", 0600);
    if (!w) return errors::Fail(errors::Wrap("unable to write demo accounts", w.error()));
    return store;
  }
  auto text = ReadFile(path);
  if (!text) return errors::Fail(errors::Wrap("unable to read demo accounts", text.error()));
  try {
    auto j = nlohmann::json::parse(*text);
    for (const auto& a : j.at("accounts")) {
      Account acc{a.at("username").get<std::string>(), a.at("password").get<std::string>(), {}};
      for (const auto& p : a.at("profiles"))
        acc.profiles.push_back({p.at("username").get<std::string>(), p.at("uuid").get<std::string>(),
                                p.at("entitlements").get<std::vector<std::string>>()});
      store->accounts_.push_back(std::move(acc));
    }
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(std::string("malformed demo accounts file: ") + e.what()));
  }
  return store;
}

std::vector<Account> Store::Accounts() const { return accounts_; }

std::optional<Account> Store::FindAccount(const std::string& username) const {
  for (const auto& a : accounts_)
    if (a.username == username) return a;
  return std::nullopt;
}

bool Store::CheckPassword(const std::string& username, const std::string& password) const {
  auto a = FindAccount(username);
  return a && SecretEqual(a->password, password);
}

std::string Store::BeginAuth(AuthRequest req) {
  std::lock_guard lock(mu_);
  auto now = SysClock::now();
  std::erase_if(pending_, [&](const auto& kv) { return kv.second.expires < now; });
  req.expires = now + kAuthTtl;
  std::string id = RandomToken(18);
  pending_[id] = std::move(req);
  return id;
}

std::optional<AuthRequest> Store::PendingAuth(const std::string& challenge) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(challenge);
  if (it == pending_.end() || it->second.expires < SysClock::now()) return std::nullopt;
  return it->second;
}

void Store::SetAuthUser(const std::string& challenge, const std::string& user) {
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(challenge); it != pending_.end()) it->second.user = user;
}

void Store::DropAuth(const std::string& challenge) {
  std::lock_guard lock(mu_);
  pending_.erase(challenge);
}

std::string Store::IssueCode(const AuthRequest& req) {
  std::lock_guard lock(mu_);
  auto now = SysClock::now();
  std::erase_if(codes_, [&](const auto& kv) { return kv.second.expires < now; });
  std::string code = "ac_" + RandomToken(32);
  codes_[code] = {req.user,   req.clientId,   req.redirectUri, req.challenge,
                  req.scopes, now + kCodeTtl, false,           RandomToken(12)};
  return code;
}

TokenReply Store::Token(const TokenParams& p) {
  if (p.clientId != kClientId) return OAuthError(401, "invalid_client", "unknown client");
  if (p.grantType == "authorization_code") return CodeGrant(p);
  if (p.grantType == "refresh_token") return RefreshGrant(p);
  if (p.grantType.empty()) return OAuthError(400, "invalid_request", "grant_type is missing");
  return OAuthError(400, "unsupported_grant_type", "grant type not supported");
}

TokenReply Store::CodeGrant(const TokenParams& p) {
  std::lock_guard lock(mu_);
  if (p.code.empty()) return OAuthError(400, "invalid_request", "code is missing");
  auto it = codes_.find(p.code);
  if (it == codes_.end() || it->second.expires < SysClock::now())
    return OAuthError(400, "invalid_grant", "the authorization code is invalid or expired");
  Grant& g = it->second;
  if (g.used) {
    // A replayed code may have been stolen: what it bought is withdrawn.
    RevokeFamily(g.family);
    return OAuthError(400, "invalid_grant", "the authorization code was already used");
  }
  if (g.clientId != p.clientId) return OAuthError(400, "invalid_grant", "the code was issued to another client");
  if (g.redirectUri != p.redirectUri) return OAuthError(400, "invalid_grant", "redirect_uri does not match");
  if (p.codeVerifier.empty()) return OAuthError(400, "invalid_request", "code_verifier is missing");
  if (!ValidVerifier(p.codeVerifier)) return OAuthError(400, "invalid_grant", "code_verifier is malformed");
  if (!SecretEqual(S256(p.codeVerifier), g.challenge))
    return OAuthError(400, "invalid_grant", "the PKCE code verifier does not match the challenge");
  g.used = true;
  return Issue(g.user, g.clientId, g.scopes, g.family);
}

TokenReply Store::RefreshGrant(const TokenParams& p) {
  std::lock_guard lock(mu_);
  if (p.refreshToken.empty()) return OAuthError(400, "invalid_request", "refresh_token is missing");
  auto it = refresh_.find(p.refreshToken);
  if (it == refresh_.end() || revokedFamilies_.contains(it->second.family))
    return OAuthError(400, "invalid_grant", "the refresh token is invalid or revoked");
  Refresh& r = it->second;
  if (r.rotated) {
    // Reuse of a rotated refresh token: someone else holds a copy, so the whole chain ends.
    RevokeFamily(r.family);
    return OAuthError(400, "invalid_grant", "the refresh token was already used");
  }
  if (r.expires < SysClock::now()) return OAuthError(400, "invalid_grant", "the refresh token has expired");
  if (r.clientId != p.clientId) return OAuthError(400, "invalid_grant", "the token was issued to another client");
  std::vector<std::string> scopes = r.scopes;
  if (p.scope) {
    scopes = SplitScopes(*p.scope);
    for (const auto& s : scopes)
      if (std::find(r.scopes.begin(), r.scopes.end(), s) == r.scopes.end())
        return OAuthError(400, "invalid_scope", "scope exceeds the original grant");
  }
  r.rotated = true;
  return Issue(r.user, r.clientId, scopes, r.family);
}

TokenReply Store::Issue(const std::string& user, const std::string& clientId, const std::vector<std::string>& scopes,
                        const std::string& family) {
  auto now = SysClock::now();
  std::string at = "at_" + RandomToken(32);
  access_[at] = {user, scopes, now + accessTtl_, family};
  nlohmann::json body = {{"access_token", at},
                         {"token_type", "bearer"},
                         {"expires_in", accessTtl_.count()},
                         {"scope", JoinScopes(scopes)}};
  bool offline = std::find(scopes.begin(), scopes.end(), "offline") != scopes.end() ||
                 std::find(scopes.begin(), scopes.end(), "offline_access") != scopes.end();
  if (offline) {
    std::string rt = "rt_" + RandomToken(32);
    refresh_[rt] = {user, clientId, scopes, now + refreshTtl_, family, false};
    body["refresh_token"] = rt;
  }
  return {200, body};
}

void Store::RevokeFamily(const std::string& family) { revokedFamilies_.insert(family); }

void Store::RevokeToken(const std::string& token) {
  std::lock_guard lock(mu_);
  if (auto it = access_.find(token); it != access_.end()) {
    access_.erase(it);
  } else if (auto rt = refresh_.find(token); rt != refresh_.end()) {
    RevokeFamily(rt->second.family);
  }
}

BearerCheck Store::CheckBearer(const std::string& authorization, const std::string& scope) const {
  constexpr std::string_view kPrefix = "bearer ";
  if (authorization.size() <= kPrefix.size()) return {401, "", "missing bearer token"};
  std::string scheme = authorization.substr(0, kPrefix.size());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != kPrefix) return {401, "", "missing bearer token"};
  std::string token = authorization.substr(kPrefix.size());
  std::lock_guard lock(mu_);
  auto it = access_.find(token);
  if (it == access_.end()) return {401, "", "unknown access token"};
  if (revokedFamilies_.contains(it->second.family)) return {401, "", "access token revoked"};
  if (it->second.expires <= SysClock::now()) return {401, "", "access token expired"};
  const auto& s = it->second.scopes;
  if (!scope.empty() && std::find(s.begin(), s.end(), scope) == s.end())
    return {403, it->second.user, "insufficient scope"};
  return {200, it->second.user, ""};
}

int Store::RevokeUser(const std::optional<std::string>& user) {
  std::lock_guard lock(mu_);
  std::set<std::string> families;
  for (const auto& [_, a] : access_)
    if (!user || a.user == *user) families.insert(a.family);
  for (const auto& [_, r] : refresh_)
    if (!user || r.user == *user) families.insert(r.family);
  int n = 0;
  for (const auto& f : families) n += revokedFamilies_.insert(f).second ? 1 : 0;
  return n;
}

int Store::ExpireAccess(const std::optional<std::string>& user) {
  std::lock_guard lock(mu_);
  int n = 0;
  auto past = SysClock::now() - std::chrono::seconds(1);
  for (auto& [_, a] : access_)
    if (!user || a.user == *user) {
      a.expires = past;
      ++n;
    }
  return n;
}

void Store::SetTtls(std::optional<std::chrono::seconds> access, std::optional<std::chrono::seconds> refresh) {
  std::lock_guard lock(mu_);
  if (access) accessTtl_ = *access;
  if (refresh) refreshTtl_ = *refresh;
}

void Store::AcceptEula(const std::string& user, SysClock::time_point at) {
  std::lock_guard lock(mu_);
  eula_[user] = at;
}

std::optional<SysClock::time_point> Store::EulaAcceptedAt(const std::string& user) const {
  std::lock_guard lock(mu_);
  auto it = eula_.find(user);
  if (it == eula_.end()) return std::nullopt;
  return it->second;
}

}  // namespace devservices
