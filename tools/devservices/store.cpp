/*
 * Keeps the accounts and OAuth state in maps and mirrors the part that must outlive a restart to a
 * JSON file. A sign-in runs from BeginAuth through SetAuthUser to IssueCode; Token then trades the
 * code, and later each refresh token, for new tokens that CheckBearer looks up by hash. A random
 * family id made with the code is copied into every token descended from it, so one entry in
 * revokedFamilies_ disables them together. Changes to the saved maps are counted under mu_, and
 * Save, called once mu_ is released, writes a snapshot when the count has moved.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/logging/log.h"
#include "util.h"

namespace devservices {
namespace {

constexpr auto kCodeTtl = std::chrono::minutes(5);
constexpr auto kAuthTtl = std::chrono::minutes(30);

// ParseState refuses a file with any other number, so raising this signs every client out unless
// older layouts are still read there.
constexpr int kStateVersion = 1;
// Far above what years of demo sign-ins leave behind (entries are pruned after expiry).
constexpr off_t kMaxStateFile = 32 << 20;
// Expired tokens are kept a while so that they are still refused as expired (and a replayed
// rotated refresh token still ends its family) rather than as unknown.
constexpr auto kKeepExpired = std::chrono::hours(24);
// Times are stored as Unix milliseconds; this bound keeps them within the clock's range.
constexpr int64_t kMaxUnixMs = int64_t{8'000'000'000'000};

// Issuing and lookup must both go through here, as the maps hold no raw token. HashField accepts
// only 64 lowercase hex digits, so another key format would make saved files unloadable.
std::string TokenKey(std::string_view token) { return Hex(Sha256(token)); }

// The cast drops the part below a millisecond, so a time read back from the file can be slightly
// earlier than the one that was in memory.
int64_t UnixMs(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Reads errno when called, so it must follow the failed system call before anything else can
// overwrite errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The whole file, refusing anything but a regular file of at most `limit` bytes.
errors::Result<std::string> ReadBounded(const std::string& path, off_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::New(Errno("cannot open " + path)));
  // Closes the descriptor on every return below. The guard holds the address of fd, which is
  // declared first and therefore outlives it.
  auto closeFd = std::unique_ptr<int, void (*)(int*)>(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the type and size belong to the very
  // file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return errors::Fail(errors::New("not a regular file: " + path));
  // Tested before the buffer is allocated, so an oversized file costs no memory. A file of exactly
  // the limit is accepted.
  if (st.st_size > limit) return errors::Fail(errors::New("file too large: " + std::to_string(st.st_size) + " bytes"));
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for or be interrupted by a signal, hence the loop.
  // Zero before the expected size means the file shrank after fstat; bytes appended since then are
  // not read.
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::New(Errno("cannot read " + path)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the unread zero bytes when the file turned out shorter than fstat reported.
  text.resize(got);
  return text;
}

// A stored time, or an error when it is outside the clock's range.
errors::Result<SysClock::time_point> TimeField(const nlohmann::json& j, const char* key) {
  // A missing key or a wrong type throws a JSON exception, which ParseState catches and turns into
  // an error.
  int64_t ms = j.at(key).get<int64_t>();
  // With a nanosecond clock, the upper bound of 8,000,000,000,000 ms is 8.0e18 ns, under the
  // 64-bit limit of about 9.22e18. That also leaves room for the 24 hours PruneLocked adds.
  if (ms < 0 || ms > kMaxUnixMs) return errors::Fail(errors::New(std::string("out-of-range time in ") + key));
  return SysClock::time_point(std::chrono::milliseconds(ms));
}

// A SHA-256 digest has 32 bytes, hence 64 hex digits. One malformed hash fails the whole load
// instead of skipping the entry.
errors::Result<std::string> HashField(const nlohmann::json& j) {
  auto h = j.at("sha256").get<std::string>();
  bool hex = h.size() == 64 &&
             std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return errors::Fail(errors::New("malformed token hash"));
  return h;
}

// The two members are the standard OAuth error fields: error is the code a client acts on,
// error_description is text for people.
TokenReply OAuthError(int status, const std::string& error, const std::string& description) {
  return {status, {{"error", error}, {"error_description", description}}};
}

// PKCE allows 43 to 128 characters from the unreserved set; 43 is what 32 random bytes give in
// base64url without padding. The cast matters because isalnum is undefined for negative char
// values.
bool ValidVerifier(const std::string& v) {
  if (v.size() < 43 || v.size() > 128) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// OpenAccounts reads these same field names back, so the two must change together. Passwords are
// written in clear, which is why the file gets mode 0600.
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

// The demo accounts of `path`, made with fresh passwords and profile ids on first start.
errors::Result<std::vector<Account>> OpenAccounts(const std::string& path) {
  if (!std::filesystem::exists(path)) {
    auto accounts = DemoAccounts();
    // The demo passwords are made here, on the user's machine, and readable by the user only.
    TRY(WriteFileAtomic(path, AccountsJson(accounts).dump(2) + "\n", 0600), "unable to write demo accounts");
    return accounts;
  }
  // An existing file is taken as it is, so passwords and profile ids stay the same across restarts
  // and edits by hand take effect at the next start.
  auto text = TRY(ReadFile(path), "unable to read demo accounts");
  std::vector<Account> accounts;
  try {
    // A single missing or mistyped field rejects the whole file and makes Open fail, unlike a
    // broken state file, which is only logged.
    auto j = nlohmann::json::parse(text);
    for (const auto& a : j.at("accounts")) {
      Account acc{a.at("username").get<std::string>(), a.at("password").get<std::string>(), {}};
      for (const auto& p : a.at("profiles"))
        acc.profiles.push_back({p.at("username").get<std::string>(), p.at("uuid").get<std::string>(),
                                p.at("entitlements").get<std::vector<std::string>>()});
      accounts.push_back(std::move(acc));
    }
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(std::string("malformed demo accounts file: ") + e.what()));
  }
  return accounts;
}

}  // namespace

// Only the space separates, and runs of spaces give no empty items: "a  b " yields {"a","b"},
// because the second space is found at its own start position and nothing is pushed.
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

// The separator is left out while the result is still empty, so there is no leading space; an
// empty list gives an empty string.
std::string JoinScopes(const std::vector<std::string>& s) {
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : " ") + x;
  return out;
}

// The 32-byte digest becomes 43 characters. CodeGrant compares them as text with the challenge, so
// padding here would make every verifier fail.
std::string S256(const std::string& verifier) { return Base64Url(Sha256(verifier), false); }

errors::Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir) {
  auto store = std::unique_ptr<Store>(new Store());
  ASSIGN_OR_RETURN(store->accounts_, OpenAccounts(dataDir + "/accounts.json"));
  store->statePath_ = dataDir + "/state.json";
  // Must come after accounts_ and statePath_ are set: ParseState drops entries whose user is not
  // in accounts_. It returns nothing, because a bad state file must not stop the start.
  store->LoadState();
  return store;
}

void Store::LoadState() {
  std::error_code ec;
  // If the check itself fails, control goes on to the read, whose error is then logged, instead of
  // passing for a first start.
  if (!std::filesystem::exists(statePath_, ec) && !ec) return;  // first start
  auto text = ReadBounded(statePath_, kMaxStateFile);
  // A read error is carried over into parsed, so both kinds of failure share the warning below.
  auto parsed = text ? ParseState(*text) : errors::Result<void>(errors::Fail(text.error()));
  // The next change replaces the file; until then it stays as it is, for a look at what broke.
  if (!parsed) {
    logging::Warn("unable to load the sign-in state; every client must sign in again",
                  {{"path", statePath_}, {"error", parsed.error()}});
    return;
  }
  // Taken only now because ParseState locks mu_ itself, and std::mutex cannot be locked twice by
  // one thread.
  std::lock_guard lock(mu_);
  logging::Info("sign-in state loaded", {{"path", statePath_},
                                         {"refresh_tokens", refresh_.size()},
                                         {"access_tokens", access_.size()},
                                         {"revoked_families", revokedFamilies_.size()}});
}

// Fills local maps and moves them into the members only at the end, so a file that fails halfway
// leaves the store untouched. Does not call Changed: dropped entries stay in the file until the
// next real change rewrites it.
errors::Result<void> Store::ParseState(const std::string& text) {
  std::map<std::string, Access> access;
  std::map<std::string, Refresh> refresh;
  std::set<std::string> revoked;
  std::map<std::string, SysClock::time_point> eula;
  // Tokens of an account that is gone from accounts.json are dropped: nobody can own them.
  auto known = [this](const std::string& user) { return FindAccount(user).has_value(); };
  try {
    auto j = nlohmann::json::parse(text);
    if (j.at("version").get<int>() != kStateVersion)
      return errors::Fail(errors::New("unknown state version " + j.at("version").dump()));
    for (const auto& a : j.at("access")) {
      ASSIGN_OR_RETURN(auto key, HashField(a));
      ASSIGN_OR_RETURN(auto expires, TimeField(a, "expires_ms"));
      Access entry{a.at("user").get<std::string>(), a.at("scopes").get<std::vector<std::string>>(), expires,
                   a.at("family").get<std::string>()};
      if (known(entry.user)) access[key] = std::move(entry);
    }
    for (const auto& r : j.at("refresh")) {
      ASSIGN_OR_RETURN(auto key, HashField(r));
      ASSIGN_OR_RETURN(auto expires, TimeField(r, "expires_ms"));
      Refresh entry{r.at("user").get<std::string>(),
                    r.at("client").get<std::string>(),
                    r.at("scopes").get<std::vector<std::string>>(),
                    expires,
                    r.at("family").get<std::string>(),
                    r.at("rotated").get<bool>()};
      if (known(entry.user)) refresh[key] = std::move(entry);
    }
    // Taken over without checking that a token still uses the family; PruneLocked removes the
    // leftovers before the next write.
    revoked = j.at("revoked_families").get<std::set<std::string>>();
    for (const auto& [user, at] : j.at("eula").items()) {
      int64_t ms = at.get<int64_t>();
      if (ms < 0 || ms > kMaxUnixMs) return errors::Fail(errors::New("out-of-range EULA acceptance time"));
      if (known(user)) eula[user] = SysClock::time_point(std::chrono::milliseconds(ms));
    }
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(std::string("malformed state file: ") + e.what()));
  }
  std::lock_guard lock(mu_);
  access_ = std::move(access);
  refresh_ = std::move(refresh);
  revokedFamilies_ = std::move(revoked);
  eula_ = std::move(eula);
  return {};
}

// The caller holds mu_, so the maps are written as of one moment. Field names must match those
// ParseState reads, and a change of layout needs a new kStateVersion.
nlohmann::json Store::StateJsonLocked() const {
  nlohmann::json access = nlohmann::json::array(), refresh = nlohmann::json::array();
  for (const auto& [key, a] : access_)
    access.push_back({{"sha256", key},
                      {"user", a.user},
                      {"scopes", a.scopes},
                      {"expires_ms", UnixMs(a.expires)},
                      {"family", a.family}});
  for (const auto& [key, r] : refresh_)
    refresh.push_back({{"sha256", key},
                       {"user", r.user},
                       {"client", r.clientId},
                       {"scopes", r.scopes},
                       {"expires_ms", UnixMs(r.expires)},
                       {"family", r.family},
                       {"rotated", r.rotated}});
  // Starts as an object so that an empty map is written as {} and not as null.
  nlohmann::json eula = nlohmann::json::object();
  for (const auto& [user, at] : eula_) eula[user] = UnixMs(at);
  return {{"version", kStateVersion},
          {"access", access},
          {"refresh", refresh},
          {"revoked_families", revokedFamilies_},
          {"eula", eula}};
}

// The caller holds mu_. Called from Save just before the snapshot, so entries go away only when
// there is a change to write.
void Store::PruneLocked(SysClock::time_point now) {
  // A token that expired at 10:00 on Monday is kept until 10:00 on Tuesday.
  auto stale = [&](const auto& kv) { return kv.second.expires + kKeepExpired < now; };
  std::erase_if(access_, stale);
  std::erase_if(refresh_, stale);
  // A revocation may go only when nothing names its family any more. Revoked tokens stay in the
  // maps, so dropping the entry earlier would make those not yet expired valid again.
  std::set<std::string> live;
  for (const auto& [_, a] : access_) live.insert(a.family);
  for (const auto& [_, r] : refresh_) live.insert(r.family);
  for (const auto& [_, g] : codes_) live.insert(g.family);
  std::erase_if(revokedFamilies_, [&](const std::string& f) { return !live.contains(f); });
}

// Holds saveMu_ throughout so that an older snapshot cannot overwrite a newer one, but mu_ only
// while the text is built, so lookups do not wait for the disk. Callers must not hold mu_.
void Store::Save() {
  std::lock_guard saving(saveMu_);
  std::string text;
  uint64_t changes = 0;
  {
    std::lock_guard lock(mu_);
    // An earlier write may already hold this change.
    ORLITH_DCHECK(changes_ >= savedChanges_);
    // If two threads bring the count from 7 to 9 before either saves, the first writes 9 and the
    // second finds 9 equal to 9 and returns.
    if (changes_ == savedChanges_) return;
    PruneLocked(SysClock::now());
    // Remembers the count that belongs to this text. A change made during the write raises
    // changes_ further and so still gets a write of its own.
    changes = changes_;
    text = StateJsonLocked().dump(1) + "\n";
  }
  if (auto w = WriteFileAtomic(statePath_, text, 0600); !w) {
    // Serving goes on from memory; the next change tries again.
    logging::Error("unable to save the sign-in state", {{"path", statePath_}, {"error", w.error()}});
    return;
  }
  // Reached only after a successful write. After a failure the old value stays, so the counts
  // differ and the next Save tries again.
  savedChanges_ = changes;
}

// Needs no lock, as accounts_ is not modified once Open has filled it; the same holds for
// FindAccount.
std::vector<Account> Store::Accounts() const { return accounts_; }

std::optional<Account> Store::FindAccount(const std::string& username) const {
  for (const auto& a : accounts_)
    if (a.username == username) return a;
  return std::nullopt;
}

// An unknown user and a wrong password give the same answer, so a caller cannot tell them apart.
bool Store::CheckPassword(const std::string& username, const std::string& password) const {
  auto a = FindAccount(username);
  return a && SecretEqual(a->password, password);
}

// Sets the expiry itself, whatever the caller put there. The id it returns is the key the other
// sign-in methods call challenge; it is not the PKCE value in AuthRequest::challenge.
std::string Store::BeginAuth(AuthRequest req) {
  std::lock_guard lock(mu_);
  auto now = SysClock::now();
  // Abandoned sign-ins are swept here, when the next one begins; otherwise only DropAuth removes
  // entries.
  std::erase_if(pending_, [&](const auto& kv) { return kv.second.expires < now; });
  req.expires = now + kAuthTtl;
  std::string id = RandomToken(18);
  pending_[id] = std::move(req);
  return id;
}

// Returns a copy, usable after the lock is gone. An expired entry is reported as absent but left
// for BeginAuth to remove.
std::optional<AuthRequest> Store::PendingAuth(const std::string& challenge) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(challenge);
  if (it == pending_.end() || it->second.expires < SysClock::now()) return std::nullopt;
  return it->second;
}

// Changes the stored request only: a copy fetched earlier through PendingAuth still lacks the
// user. An id that is no longer there is ignored.
void Store::SetAuthUser(const std::string& challenge, const std::string& user) {
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(challenge); it != pending_.end()) it->second.user = user;
}

void Store::DropAuth(const std::string& challenge) {
  std::lock_guard lock(mu_);
  pending_.erase(challenge);
}

// Takes the user from req, so the request must have been fetched after SetAuthUser. The pending
// entry is not removed here; that is left to DropAuth.
std::string Store::IssueCode(const AuthRequest& req) {
  std::lock_guard lock(mu_);
  auto now = SysClock::now();
  std::erase_if(codes_, [&](const auto& kv) { return kv.second.expires < now; });
  std::string code = "ac_" + RandomToken(32);
  // Initialised by position, so the order must follow the fields of Grant; swapping two of the
  // strings would still compile. The last value starts a new family for this sign-in.
  codes_[code] = {req.user,   req.clientId,   req.redirectUri, req.challenge,
                  req.scopes, now + kCodeTtl, false,           RandomToken(12)};
  return code;
}

TokenReply Store::Token(const TokenParams& p) {
  // Checked before the grant type, so an unknown client gets 401 whatever else it sent.
  if (p.clientId != kClientId) return OAuthError(401, "invalid_client", "unknown client");
  if (p.grantType == "authorization_code" || p.grantType == "refresh_token") {
    // Both grants release mu_ when they return, which Save depends on. After a plain refusal the
    // count has not moved, and Save has nothing new to write.
    TokenReply reply = p.grantType == "authorization_code" ? CodeGrant(p) : RefreshGrant(p);
    // Issued tokens, a rotation or a revoked family are on disk before the client hears of them.
    Save();
    return reply;
  }
  if (p.grantType.empty()) return OAuthError(400, "invalid_request", "grant_type is missing");
  return OAuthError(400, "unsupported_grant_type", "grant type not supported");
}

// The replay test comes before the client, redirect and verifier tests, so a used code ends its
// family even if the rest of the request is wrong.
TokenReply Store::CodeGrant(const TokenParams& p) {
  std::lock_guard lock(mu_);
  if (p.code.empty()) return OAuthError(400, "invalid_request", "code is missing");
  auto it = codes_.find(p.code);
  // Expiry is tested first, so a code replayed after its five minutes is merely refused and
  // revokes nothing.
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
  // Set only after every check passed, so a request with a wrong verifier does not use the code
  // up. The entry stays in codes_, which is how a replay is recognised.
  g.used = true;
  return Issue(g.user, g.clientId, g.scopes, g.family);
}

TokenReply Store::RefreshGrant(const TokenParams& p) {
  std::lock_guard lock(mu_);
  if (p.refreshToken.empty()) return OAuthError(400, "invalid_request", "refresh_token is missing");
  auto it = refresh_.find(TokenKey(p.refreshToken));
  // A revoked family is answered like an unknown token. This also keeps the rotated branch below
  // from revoking the same family again.
  if (it == refresh_.end() || revokedFamilies_.contains(it->second.family))
    return OAuthError(400, "invalid_grant", "the refresh token is invalid or revoked");
  Refresh& r = it->second;
  // Tested before expiry, so an expired token that had already been rotated still ends its family.
  if (r.rotated) {
    // Reuse of a rotated refresh token: someone else holds a copy, so the whole chain ends.
    RevokeFamily(r.family);
    return OAuthError(400, "invalid_grant", "the refresh token was already used");
  }
  if (r.expires < SysClock::now()) return OAuthError(400, "invalid_grant", "the refresh token has expired");
  if (r.clientId != p.clientId) return OAuthError(400, "invalid_grant", "the token was issued to another client");
  std::vector<std::string> scopes = r.scopes;
  // A request without scope keeps the token's scopes; one with scope may only narrow them. A token
  // holding "openid" and "offline" accepts "openid" but refuses "auth:launcher".
  if (p.scope) {
    scopes = SplitScopes(*p.scope);
    for (const auto& s : scopes)
      if (std::find(r.scopes.begin(), r.scopes.end(), s) == r.scopes.end())
        return OAuthError(400, "invalid_scope", "scope exceeds the original grant");
  }
  // The old entry is marked, not erased, so a second use is seen as reuse. This comes after the
  // scope check, so a refused request leaves the token usable.
  r.rotated = true;
  Changed();
  // Passing members of r by reference holds up although Issue inserts into refresh_: inserting
  // into a std::map does not move existing elements.
  return Issue(r.user, r.clientId, scopes, r.family);
}

// The caller holds mu_. The raw tokens exist only in the reply body; the maps get their hashes, so
// a lost token cannot be read back.
TokenReply Store::Issue(const std::string& user, const std::string& clientId, const std::vector<std::string>& scopes,
                        const std::string& family) {
  auto now = SysClock::now();
  std::string at = "at_" + RandomToken(32);
  access_[TokenKey(at)] = {user, scopes, now + accessTtl_, family};
  // Counted once for both tokens: mu_ stays held until the refresh token is in place, so no
  // snapshot can fall in between.
  Changed();
  nlohmann::json body = {{"access_token", at},
                         {"token_type", "bearer"},
                         {"expires_in", accessTtl_.count()},
                         {"scope", JoinScopes(scopes)}};
  // Either spelling of the offline scope earns a refresh token; without one the client must sign
  // in again when the access token expires.
  bool offline = std::find(scopes.begin(), scopes.end(), "offline") != scopes.end() ||
                 std::find(scopes.begin(), scopes.end(), "offline_access") != scopes.end();
  if (offline) {
    std::string rt = "rt_" + RandomToken(32);
    // The lifetime starts anew at each rotation, by default 30 days, so a client that renews
    // within that time stays signed in.
    refresh_[TokenKey(rt)] = {user, clientId, scopes, now + refreshTtl_, family, false};
    body["refresh_token"] = rt;
  }
  return {200, body};
}

// The caller holds mu_. Tokens stay in the maps and are refused through the set. Revoking a family
// twice is not counted as a change, so it causes no second write.
void Store::RevokeFamily(const std::string& family) {
  if (revokedFamilies_.insert(family).second) Changed();
}

// An access token is erased alone and its refresh token goes on working, while a refresh token
// takes the whole family with it. An unknown token is not reported, in line with RFC 7009.
void Store::RevokeToken(const std::string& token) {
  {
    std::lock_guard lock(mu_);
    std::string key = TokenKey(token);
    if (auto it = access_.find(key); it != access_.end()) {
      access_.erase(it);
      Changed();
    } else if (auto rt = refresh_.find(key); rt != refresh_.end()) {
      RevokeFamily(rt->second.family);
    }
  }
  // Outside the inner block because Save takes saveMu_ and then mu_; calling it with mu_ held
  // would deadlock.
  Save();
}

BearerCheck Store::CheckBearer(const std::string& authorization, const std::string& scope) const {
  constexpr std::string_view kPrefix = "bearer ";
  // The prefix has 7 characters, so "Bearer " with nothing after it is refused here as well.
  if (authorization.size() <= kPrefix.size()) return {401, "", "missing bearer token"};
  std::string scheme = authorization.substr(0, kPrefix.size());
  // The scheme name is case-insensitive in HTTP, so "Bearer" and "BEARER" both pass; the token
  // itself is left as sent.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != kPrefix) return {401, "", "missing bearer token"};
  std::string token = authorization.substr(kPrefix.size());
  std::lock_guard lock(mu_);
  auto it = access_.find(TokenKey(token));
  if (it == access_.end()) return {401, "", "unknown access token"};
  if (revokedFamilies_.contains(it->second.family)) return {401, "", "access token revoked"};
  // A token counts as expired from the exact moment of its expiry. Revocation is tested first, so
  // a token that is both is reported as revoked.
  if (it->second.expires <= SysClock::now()) return {401, "", "access token expired"};
  const auto& s = it->second.scopes;
  // An empty scope asks only for a valid token. The refusal below is the one that names the user,
  // since the token itself was good.
  if (!scope.empty() && std::find(s.begin(), s.end(), scope) == s.end())
    return {403, it->second.user, "insufficient scope"};
  return {200, it->second.user, ""};
}

// Looks through both maps because a family may have only one kind of token left. No user given
// means everyone.
int Store::RevokeUser(const std::optional<std::string>& user) {
  int n = 0;
  {
    std::lock_guard lock(mu_);
    std::set<std::string> families;
    for (const auto& [_, a] : access_)
      if (!user || a.user == *user) families.insert(a.family);
    for (const auto& [_, r] : refresh_)
      if (!user || r.user == *user) families.insert(r.family);
    // Counts only families not revoked before: with three found and one already in the set, the
    // result is 2.
    for (const auto& f : families) n += revokedFamilies_.insert(f).second ? 1 : 0;
    if (n > 0) Changed();
  }
  Save();
  return n;
}

// Refresh tokens are left alone, so clients can renew without a new sign-in. The result counts
// tokens, not families, including those that had already expired.
int Store::ExpireAccess(const std::optional<std::string>& user) {
  int n = 0;
  {
    std::lock_guard lock(mu_);
    auto past = SysClock::now() - std::chrono::seconds(1);
    for (auto& [_, a] : access_)
      if (!user || a.user == *user) {
        // Moving the expiry instead of erasing the entry makes CheckBearer answer "expired" rather
        // than "unknown".
        a.expires = past;
        ++n;
      }
    if (n > 0) Changed();
  }
  Save();
  return n;
}

// An absent value leaves that lifetime as it is. Tokens already issued keep their stored expiry,
// and since lifetimes are not part of the state file, no change is noted.
void Store::SetTtls(std::optional<std::chrono::seconds> access, std::optional<std::chrono::seconds> refresh) {
  std::lock_guard lock(mu_);
  if (access) accessTtl_ = *access;
  if (refresh) refreshTtl_ = *refresh;
}

// A second acceptance replaces the first. The time must lie between 0 and kMaxUnixMs, because
// ParseState rejects the whole file over one value outside that range.
void Store::AcceptEula(const std::string& user, SysClock::time_point at) {
  {
    std::lock_guard lock(mu_);
    eula_[user] = at;
    Changed();
  }
  Save();
}

std::optional<SysClock::time_point> Store::EulaAcceptedAt(const std::string& user) const {
  std::lock_guard lock(mu_);
  auto it = eula_.find(user);
  if (it == eula_.end()) return std::nullopt;
  return it->second;
}

}  // namespace devservices
