// The signed-in account: its game profiles and channels as last received from the
// account-data service, its OAuth tokens, and the user's choices and preferences. Saved as
// compact JSON in the encrypted account file.
//
// The record is a plain value without a lock; the auth controller owns the one live copy and
// guards it (see auth/controller.h).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "net/http/client.h"
#include "services/account/rfc3339.h"
#include "services/oauth/token.h"

namespace account {

struct Profile {
  std::string Username;
  std::string UUID;
  std::vector<std::string> Entitlements;
  bool operator==(const Profile&) const = default;
};
void to_json(nlohmann::json& j, const Profile& p);

struct Patchline {
  std::string BuildVersion;
  int64_t Newest = 0;  // 0 or less: the channel has no build
  bool operator==(const Patchline&) const = default;
};

// Unix seconds of 0001-01-01T00:00:00Z: the saved expiry of a token that never expires.
inline constexpr int64_t kZeroInstantUnix = -62135596800;

struct Token {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;  // Unix seconds
};

// The answer of the launcher-data service.
struct LauncherData {
  std::string Owner;
  std::vector<Profile> Profiles;
  std::map<std::string, Patchline> Patchlines;
  std::optional<Time> EULAAcceptedAt;
};
void from_json(const nlohmann::json& j, LauncherData& d);

class Account {
 public:
  std::vector<Profile> Profiles;
  std::map<std::string, Patchline> Patchlines;
  ::account::Token Token;
  std::optional<Time> TokenLastRefresh;
  std::optional<std::string> SelectedProfile;
  std::optional<std::string> SelectedChannel;
  std::optional<Time> EULAAcceptedAt;
  std::optional<bool> AnimatedBackground;
  std::optional<std::string> Language;

  Account() = default;
  explicit Account(std::string source) : source_(std::move(source)) {}

  // Reads and decrypts `path`; the record's source becomes `path`. A missing file gives the
  // not-found error unchanged.
  [[nodiscard]] static errors::Result<Account> ReadFile(const std::string& path);
  // Serialises and writes encrypted to `path` (owner-only, replaced atomically).
  [[nodiscard]] errors::Result<void> Write(const std::string& path) const;
  // Write to the source path; "error writing account file: …".
  [[nodiscard]] errors::Result<void> SaveFile() const;
  // Removes the source file; a failure is logged and reported.
  void Delete() const;
  const std::string& Source() const { return source_; }

  // Fetches launcher data through `client` and applies it. The request runs without any lock,
  // so callers that share the record fetch and apply separately.
  [[nodiscard]] errors::Result<void> Refresh(const http::Client& client, std::string_view cause);
  [[nodiscard]] static errors::Result<LauncherData> FetchLauncherData(const http::Client& client,
                                                                      std::string_view cause);
  // Replaces profiles, patchlines and the EULA time; marks the record refreshed now.
  void ApplyLauncherData(const LauncherData& d);

  // Tells the service that the EULA was accepted, then records it (AcceptedEULA).
  [[nodiscard]] errors::Result<void> AcceptEULA(const http::Client& client);
  [[nodiscard]] static errors::Result<void> PostAcceptEULA(const http::Client& client);
  // Until the next refresh brings the service's time, acceptance counts from now + 6 hours.
  void AcceptedEULA();

  void SetToken(const oauth::Token& token);
  // The saved tokens as an OAuth token (type "Bearer").
  oauth::Token OAuthToken() const;

  // Selects the profile with exactly this UUID, or clears the selection.
  [[nodiscard]] errors::Result<void> SetCurrentProfile(const std::optional<std::string>& uuid);
  std::optional<Profile> GetCurrentProfile() const;
  Time GetLastRefreshTime() const { return lastRefresh_; }

  bool GetAnimatedBackground() const { return AnimatedBackground.value_or(true); }
  void SetAnimatedBackground(bool v) { AnimatedBackground = v; }
  std::string GetLanguage() const { return Language.value_or(""); }
  void SetLanguage(std::string code) { Language = std::move(code); }

  std::string Marshal() const;
  // Wrong shapes are errors; unknown keys are ignored.
  [[nodiscard]] errors::Result<void> Unmarshal(std::string_view text);

 private:
  Time lastRefresh_{};
  std::string source_;
};

}  // namespace account
