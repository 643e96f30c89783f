// Accounts and OAuth state of the services: demo accounts, pending sign-ins, authorisation
// codes, access and refresh tokens (rotated, revocable by family), EULA acceptance.
// What a real identity provider keeps survives a restart, so a launcher stays signed in: the
// tokens, their families' revocation and EULA acceptance go to <data>/state.json (0600) before
// the change is answered. Tokens are kept only as SHA-256 hashes, in the file and in memory,
// so a leaked file signs nobody in. Pending sign-ins and codes are short-lived and stay in
// memory; so do the admin token lifetimes, as every token carries its own expiry.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace devservices {

using SysClock = std::chrono::system_clock;

struct Profile {
  std::string username;
  std::string uuid;
  std::vector<std::string> entitlements;
};

struct Account {
  std::string username;
  std::string password;
  std::vector<Profile> profiles;
};

// The client the launcher is, and what it may ask for.
inline constexpr const char* kClientId = "orlith-launcher";
inline const std::set<std::string> kKnownScopes = {"openid", "offline", "offline_access", "auth:launcher"};
inline constexpr const char* kLauncherScope = "auth:launcher";

// What /oauth2/auth asked for, kept between the sign-in page, the consent page and the code.
struct AuthRequest {
  std::string clientId;
  std::string redirectUri;
  std::string challenge;
  std::vector<std::string> scopes;
  std::string state;
  std::string user;  // set once the password was accepted
  SysClock::time_point expires;
};

// The answer of the token endpoint: a status and a JSON body (tokens or an OAuth error).
struct TokenReply {
  int status = 200;
  nlohmann::json body;
};

// Who a bearer token belongs to, or why it is refused (401 unknown/expired/revoked, 403 scope).
struct BearerCheck {
  int status = 200;
  std::string user;
  std::string error;
};

struct TokenParams {
  std::string grantType;
  std::string clientId;  // from the form or the basic-authorisation header
  std::string code, redirectUri, codeVerifier;
  std::string refreshToken;
  std::optional<std::string> scope;
};

class Store {
 public:
  // Loads <data>/accounts.json, or makes it with fresh demo passwords and profile ids, and the
  // sign-in state of <data>/state.json. A state file that cannot be read is logged and the
  // services start with nobody signed in.
  [[nodiscard]] static errors::Result<std::unique_ptr<Store>> Open(const std::string& dataDir);

  std::vector<Account> Accounts() const;
  std::optional<Account> FindAccount(const std::string& username) const;
  bool CheckPassword(const std::string& username, const std::string& password) const;

  // Sign-in flow.
  std::string BeginAuth(AuthRequest req);  // returns the challenge id
  std::optional<AuthRequest> PendingAuth(const std::string& challenge) const;
  void SetAuthUser(const std::string& challenge, const std::string& user);
  void DropAuth(const std::string& challenge);
  // Issues a one-time code for a consented request.
  std::string IssueCode(const AuthRequest& req);

  TokenReply Token(const TokenParams& p);
  // RFC 7009: revokes an access token or a refresh token with its whole family.
  void RevokeToken(const std::string& token);
  BearerCheck CheckBearer(const std::string& authorization, const std::string& scope) const;

  // Admin: revoke every token of one user (or of everyone); returns how many families.
  int RevokeUser(const std::optional<std::string>& user);
  // Admin: make the access tokens of one user (or everyone) expired, so clients must renew.
  int ExpireAccess(const std::optional<std::string>& user);
  void SetTtls(std::optional<std::chrono::seconds> access, std::optional<std::chrono::seconds> refresh);

  void AcceptEula(const std::string& user, SysClock::time_point at);
  std::optional<SysClock::time_point> EulaAcceptedAt(const std::string& user) const;

 private:
  struct Grant {
    std::string user, clientId, redirectUri, challenge;
    std::vector<std::string> scopes;
    SysClock::time_point expires;
    bool used = false;
    std::string family;  // tokens issued from it, revoked when the code is replayed
  };
  struct Access {
    std::string user;
    std::vector<std::string> scopes;
    SysClock::time_point expires;
    std::string family;
  };
  struct Refresh {
    std::string user, clientId;
    std::vector<std::string> scopes;
    SysClock::time_point expires;
    std::string family;
    bool rotated = false;
  };

  TokenReply CodeGrant(const TokenParams& p);
  TokenReply RefreshGrant(const TokenParams& p);
  TokenReply Issue(const std::string& user, const std::string& clientId, const std::vector<std::string>& scopes,
                   const std::string& family);
  void RevokeFamily(const std::string& family);

  // Persistence. Mutators note a change under mu_ and call Save after releasing it.
  void LoadState();
  [[nodiscard]] errors::Result<void> ParseState(const std::string& text);
  void Changed() { ++changes_; }
  // Writes the state if it changed since the last write; returns once the change is on disk.
  void Save();
  void PruneLocked(SysClock::time_point now);
  nlohmann::json StateJsonLocked() const;

  std::vector<Account> accounts_;
  std::string statePath_;
  mutable std::mutex mu_;
  std::map<std::string, AuthRequest> pending_;
  std::map<std::string, Grant> codes_;
  // Keyed by the hex SHA-256 of the token.
  std::map<std::string, Access> access_;
  std::map<std::string, Refresh> refresh_;
  std::set<std::string> revokedFamilies_;
  std::map<std::string, SysClock::time_point> eula_;
  uint64_t changes_ = 0;  // guarded by mu_
  // Taken before mu_, never while holding it: one write at a time, without stalling readers.
  std::mutex saveMu_;
  uint64_t savedChanges_ = 0;  // guarded by saveMu_
  std::chrono::seconds accessTtl_{3600};
  std::chrono::seconds refreshTtl_{30 * 86400};
};

// "a b c" → {"a","b","c"}.
std::vector<std::string> SplitScopes(const std::string& s);
std::string JoinScopes(const std::vector<std::string>& s);
// base64url(SHA-256(verifier)) without padding: the S256 code challenge.
std::string S256(const std::string& verifier);

}  // namespace devservices
