// The game session minted before a signed-in launch: two tokens the game receives on its
// command line. Both are secrets of the user's session and never reach the log.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/errors/errors.h"
#include "net/http/client.h"
#include "services/account/rfc3339.h"

namespace session {

struct GameSession {
  std::string SessionToken;
  std::string IdentityToken;  // never empty in a session CreateGameSession returns
  account::Time ExpiresAt{};  // read, not used by the launcher
};
// Missing keys stay empty; a malformed expiry is an error.
void from_json(const nlohmann::json& j, GameSession& s);

// Asks the session service for a session of the profile `uuid`, through the signed-in
// client (which adds and renews the bearer token). A refused request keeps its StatusError
// or token-endpoint failure in the chain, so the caller can tell a rejected account from
// unreachable services.
[[nodiscard]] errors::Result<GameSession> CreateGameSession(const http::Client* client, const std::string& uuid);

}  // namespace session
