/*
 * Decides how a token is named in the request header, whether it is still usable, and whether two
 * tokens count as the same.
 */
#include "services/oauth/token.h"

namespace oauth {

std::string Token::Type() const {
  if (TokenType.empty()) return "Bearer";
  // Some servers answer in lower case; the header wants the canonical form.
  if (TokenType.size() == 6) {
    std::string lower = TokenType;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "bearer") return "Bearer";
  }
  return TokenType;
}

// The comparison is strict: with the 10 s margin, a token expiring at 12:00:10 is already invalid
// at 12:00:00.
bool Token::Valid(Time now) const {
  if (AccessToken.empty()) return false;
  return !Expiry || *Expiry - kExpiryMargin > now;
}

// TokenType is not compared, so tokens differing only in type are equal.
bool TokenEqual(const std::optional<Token>& a, const std::optional<Token>& b) {
  if (!a || !b) return !a && !b;
  return a->AccessToken == b->AccessToken && a->RefreshToken == b->RefreshToken && a->Expiry == b->Expiry;
}

}  // namespace oauth
