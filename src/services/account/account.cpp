/*
 * Turns the account record into JSON and back, keeps it in an encrypted file, and brings it up to
 * date from the launcher-data service. Unmarshal and the service's reply go through the same
 * profile and patchline readers; Unmarshal turns an exception thrown while reading into an error
 * result. ReadFile decrypts and then calls Unmarshal, while SaveFile goes through Write and
 * Marshal to the record's source path. The setters change memory only, so the caller has to save
 * afterwards.
 */
#include "services/account/account.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/errors/format.h"
#include "base/io/io.h"
#include "base/jsonread/jsonread.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "net/jsonapi/json.h"
#include "services/endpoints/endpoints.h"
#include "system/build/build.h"
#include "system/crypto/crypto.h"
#include "system/keyring/keyring.h"

namespace account {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using namespace jsonread;

Time TimeOf(const Json& v, const std::string& key) {
  auto t = ParseRFC3339(Str(v, key));
  // Shape must not return here: the next line dereferences t, which is empty for malformed text.
  if (!t) Shape(key, "RFC 3339 time");
  return *t;
}

Profile ReadProfile(const Json& j) {
  Obj(j, "profiles[]");
  Profile p;
  if (auto v = Field(j, "username")) p.Username = Str(*v, "profiles[].username");
  if (auto v = Field(j, "uuid")) p.UUID = Str(*v, "profiles[].uuid");
  if (auto v = Field(j, "entitlements"))
    for (const auto& e : Arr(*v, "profiles[].entitlements"))
      p.Entitlements.push_back(Str(e, "profiles[].entitlements[]"));
  return p;
}
std::vector<Profile> ReadProfiles(const Json& j) {
  std::vector<Profile> out;
  for (const auto& p : Arr(j, "profiles")) out.push_back(ReadProfile(p));
  return out;
}
std::map<std::string, Patchline> ReadPatchlines(const Json& j) {
  std::map<std::string, Patchline> out;
  for (const auto& [name, v] : Obj(j, "patchlines").items()) {
    Patchline p;
    // A null channel still gets an entry, with an empty build version and Newest 0, so {"beta":
    // null} reads as a channel that has no build.
    if (!v.is_null()) {
      Obj(v, "patchlines." + name);
      if (auto b = Field(v, "buildVersion")) p.BuildVersion = Str(*b, "patchlines.buildVersion");
      if (auto n = Field(v, "newest")) p.Newest = Int(*n, "patchlines.newest");
    }
    out[name] = p;
  }
  return out;
}

OJson WriteProfile(const Profile& p) {
  // Starts as an array and not as the default null, so a profile without entitlements is saved as
  // [].
  OJson e = OJson::array();
  for (const auto& s : p.Entitlements) e.push_back(s);
  return OJson{{"username", p.Username}, {"uuid", p.UUID}, {"entitlements", std::move(e)}};
}

}  // namespace

void to_json(nlohmann::json& j, const Profile& p) {
  j = Json{{"username", p.Username}, {"uuid", p.UUID}, {"entitlements", p.Entitlements}};
}

// Fills d in place: a key the reply lacks leaves that member as it was, so a fresh LauncherData
// keeps empty lists and no EULA time.
void from_json(const nlohmann::json& j, LauncherData& d) {
  Obj(j, "launcher data");
  if (auto v = Field(j, "owner")) d.Owner = Str(*v, "owner");
  if (auto v = Field(j, "profiles")) d.Profiles = ReadProfiles(*v);
  if (auto v = Field(j, "patchlines")) d.Patchlines = ReadPatchlines(*v);
  if (auto v = Field(j, "eula_accepted_at")) d.EULAAcceptedAt = TimeOf(*v, "eula_accepted_at");
}

std::string Account::Marshal() const {
  // Ordered JSON keeps the keys in the order they are added here; the patchlines follow their map
  // and come out sorted by name.
  OJson j = OJson::object();
  OJson profiles = OJson::array();
  for (const auto& p : Profiles) profiles.push_back(WriteProfile(p));
  j["profiles"] = std::move(profiles);
  OJson patchlines = OJson::object();
  for (const auto& [name, p] : Patchlines)
    patchlines[name] = OJson{{"buildVersion", p.BuildVersion}, {"newest", p.Newest}};
  j["patchlines"] = std::move(patchlines);
  j["token"] = OJson{
      {"access_token", Token.AccessToken}, {"refresh_token", Token.RefreshToken}, {"expires_at", Token.ExpiresAt}};
  // Unset optionals are left out, so after reading back, a setting nobody chose still differs from
  // one set to false or to an empty string.
  if (TokenLastRefresh) j["token_last_refresh"] = FormatRFC3339(*TokenLastRefresh);
  if (SelectedProfile) j["selected_profile"] = *SelectedProfile;
  if (SelectedChannel) j["selected_channel"] = *SelectedChannel;
  if (EULAAcceptedAt) j["eula_accepted_at"] = FormatRFC3339(*EULAAcceptedAt);
  if (AnimatedBackground) j["animated_background"] = *AnimatedBackground;
  if (Language) j["language"] = *Language;
  return jsonapi::Marshal(j);
}

errors::Result<void> Account::Unmarshal(std::string_view text) {
  try {
    Json j = Json::parse(text);
    // The text "null" succeeds and leaves the record as it is.
    if (j.is_null()) return {};
    Obj(j, "account");
    // Reads into a new record that replaces this one only after everything has parsed, so an error
    // halfway changes nothing. Keys the text lacks therefore fall back to their defaults instead
    // of keeping the old values.
    Account a(source_);
    if (auto v = Field(j, "profiles")) a.Profiles = ReadProfiles(*v);
    if (auto v = Field(j, "patchlines")) a.Patchlines = ReadPatchlines(*v);
    if (auto v = Field(j, "token")) {
      Obj(*v, "token");
      if (auto t = Field(*v, "access_token")) a.Token.AccessToken = Str(*t, "token.access_token");
      if (auto t = Field(*v, "refresh_token")) a.Token.RefreshToken = Str(*t, "token.refresh_token");
      if (auto t = Field(*v, "expires_at")) a.Token.ExpiresAt = Int(*t, "token.expires_at");
    }
    if (auto v = Field(j, "token_last_refresh")) a.TokenLastRefresh = TimeOf(*v, "token_last_refresh");
    if (auto v = Field(j, "selected_profile")) a.SelectedProfile = Str(*v, "selected_profile");
    if (auto v = Field(j, "selected_channel")) a.SelectedChannel = Str(*v, "selected_channel");
    if (auto v = Field(j, "eula_accepted_at")) a.EULAAcceptedAt = TimeOf(*v, "eula_accepted_at");
    if (auto v = Field(j, "animated_background")) {
      if (!v->is_boolean()) Shape("animated_background", "boolean");
      a.AnimatedBackground = v->get<bool>();
    }
    if (auto v = Field(j, "language")) a.Language = Str(*v, "language");
    // Not part of the JSON, so it is carried over by hand; otherwise the assignment below would
    // set it back to the clock's epoch.
    a.lastRefresh_ = lastRefresh_;
    *this = std::move(a);
    return {};
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
}

errors::Result<Account> Account::ReadFile(const std::string& path) {
  // A failed read returns here unwrapped, which lets Controller::Init tell a missing file from a
  // damaged one.
  ASSIGN_OR_RETURN(std::string text, crypto::ReadFile(path, keyring::AccountKey()));
  Account a(path);
  if (auto r = a.Unmarshal(text); !r)
    return errors::Fail(errors::Errorf("could not unmarshal account data: %w", r.error()));
  return a;
}

errors::Result<void> Account::Write(const std::string& path) const {
  // Tokens inside: owner-only.
  return crypto::WriteFile(path, keyring::AccountKey(), Marshal(), 0600);
}

errors::Result<void> Account::SaveFile() const {
  if (auto w = Write(source_); !w) return errors::Fail(errors::Errorf("error writing account file: %w", w.error()));
  return {};
}

void Account::Delete() const {
  // A file that is already gone counts as deleted.
  if (::unlink(source_.c_str()) != 0 && errno != ENOENT) {
    errors::Error err = io::MakeOsError("remove", source_, errno);
    report::Capture(err);
    logging::Error("failed to delete account file", {{"file", source_}, {"error", err}});
  }
}

errors::Result<LauncherData> Account::FetchLauncherData(const http::Client& client, std::string_view cause) {
  logging::Info("refreshing account data", {{"cause", cause}});
  auto data = jsonapi::Get<LauncherData>(&client, endpoints::AccountLauncherData(),
                                         {{"os", {build::OS()}}, {"arch", {build::Arch()}}});
  if (!data) return errors::Fail(errors::Errorf("error fetching account launcher data: %w", data.error()));
  return data;
}

// Profiles and channels the service no longer lists disappear, and a reply without an EULA time
// clears the one AcceptedEULA set. SelectedProfile stays even when its profile is gone;
// GetCurrentProfile then returns nothing.
void Account::ApplyLauncherData(const LauncherData& d) {
  Profiles = d.Profiles;
  Patchlines = d.Patchlines;
  EULAAcceptedAt = d.EULAAcceptedAt;
  lastRefresh_ = std::chrono::system_clock::now();
}

errors::Result<void> Account::Refresh(const http::Client& client, std::string_view cause) {
  // A failed fetch returns here, before anything in the record has changed.
  ASSIGN_OR_RETURN(LauncherData d, FetchLauncherData(client, cause));
  ApplyLauncherData(d);
  return {};
}

errors::Result<void> Account::PostAcceptEULA(const http::Client& client) {
  TRY(jsonapi::Post<nlohmann::json>(&client, endpoints::AcceptEula()));
  return {};
}

void Account::AcceptedEULA() {
  // Accepted at 10:00 UTC, the record holds 16:00 UTC.
  EULAAcceptedAt = std::chrono::system_clock::now() + std::chrono::hours(6);
  logging::Info("accepted EULA", {{"at", FormatRFC3339(*EULAAcceptedAt)}});
}

errors::Result<void> Account::AcceptEULA(const http::Client& client) {
  // The service comes first: if the post fails, the local EULA time stays as it was.
  TRY(PostAcceptEULA(client));
  AcceptedEULA();
  return {};
}

void Account::SetToken(const oauth::Token& token) {
  Token.AccessToken = token.AccessToken;
  Token.RefreshToken = token.RefreshToken;
  // Whole seconds, rounded down so the saved expiry is never later than the real one: 1700000000.9
  // becomes 1700000000. A token without an expiry is saved as the zero instant, because 0 would
  // read back as 1970.
  Token.ExpiresAt = token.Expiry ? std::chrono::floor<std::chrono::seconds>(token.Expiry->time_since_epoch()).count()
                                 : kZeroInstantUnix;
  TokenLastRefresh = std::chrono::system_clock::now();
}

oauth::Token Account::OAuthToken() const {
  oauth::Token t;
  t.AccessToken = Token.AccessToken;
  t.RefreshToken = Token.RefreshToken;
  t.TokenType = "Bearer";
  // Reverses SetToken: the zero instant leaves Expiry unset, and is kept out of the conversion
  // because year 1 does not fit a nanosecond clock. An account file without expires_at holds 0,
  // which gives an expiry in 1970 and not a token that never expires.
  if (Token.ExpiresAt != kZeroInstantUnix) t.Expiry = Time(std::chrono::seconds(Token.ExpiresAt));
  return t;
}

errors::Result<void> Account::SetCurrentProfile(const std::optional<std::string>& uuid) {
  logging::Printf("setting current profile to %s", uuid ? *uuid : std::string("<nil>"));
  if (!uuid) {
    SelectedProfile.reset();
    return {};
  }
  for (const auto& p : Profiles) {
    if (p.UUID == *uuid) {
      SelectedProfile = p.UUID;
      return {};
    }
  }
  // An unknown UUID leaves the earlier selection in place.
  return errors::Fail(errors::Errorf("no profile with UUID %s found", *uuid));
}

std::optional<Profile> Account::GetCurrentProfile() const {
  if (!SelectedProfile) return std::nullopt;
  for (const auto& p : Profiles)
    if (p.UUID == *SelectedProfile) return p;
  return std::nullopt;
}

}  // namespace account
