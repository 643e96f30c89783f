// An OAuth 2.0 token as the sign-in code passes it around.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace oauth {

using Time = std::chrono::system_clock::time_point;

// A token counts as expired this long before its expiry time, so that it does not run out
// while a request is on its way.
inline constexpr std::chrono::seconds kExpiryMargin{10};

struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::optional<Time> Expiry;  // none: never expires

  // "Bearer" unless the service named another type.
  std::string Type() const;
  // An access token that has not expired (with the margin) at `now`.
  bool Valid(Time now = std::chrono::system_clock::now()) const;
};

// Both absent, or the same access token, refresh token and expiry instant.
bool TokenEqual(const std::optional<Token>& a, const std::optional<Token>& b);

}  // namespace oauth
