/*
 * Asks the session service for a game session and turns the JSON reply into a GameSession.
 * Arguments are checked before anything is sent, and a reply counts as a session only if it
 * carries an identity token.
 */
#include "services/session/session.h"

#include <optional>
#include <stdexcept>

#include "base/errors/format.h"
#include "net/jsonapi/json.h"
#include "services/endpoints/endpoints.h"

namespace session {

// A key present with a non-string value makes the JSON library throw, unlike a missing one. A
// missing or null expiresAt leaves ExpiresAt as it was.
void from_json(const nlohmann::json& j, GameSession& s) {
  if (!j.is_object()) throw std::invalid_argument("game session is not an object");
  s.SessionToken = j.value("sessionToken", std::string());
  s.IdentityToken = j.value("identityToken", std::string());
  if (auto it = j.find("expiresAt"); it != j.end() && !it->is_null()) {
    auto t = account::ParseRFC3339(it->get<std::string>());
    if (!t) throw std::invalid_argument("expiresAt is not an RFC 3339 time");
    s.ExpiresAt = *t;
  }
}

errors::Result<GameSession> CreateGameSession(const http::Client* client, const std::string& uuid) {
  if (!client) return errors::Fail(errors::New("http client is required"));
  if (uuid.empty()) return errors::Fail(errors::New("uuid is required"));
  auto resp = jsonapi::Post<GameSession>(client, endpoints::GameSession(), nlohmann::json{{"uuid", uuid}});
  if (!resp) return errors::Fail(errors::Errorf("failed to create game session: %w", resp.error()));
  // 204 carries no session at all.
  if (!*resp || (*resp)->IdentityToken.empty())
    return errors::Fail(errors::New("session response missing identity token"));
  // The first dereference opens the Result, the second the optional body checked above.
  return std::move(**resp);
}

}  // namespace session
