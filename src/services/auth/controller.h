// The auth controller owns the signed-in account and the authorised HTTP client that every
// account-bound request uses: it restores the account at start, installs a new one after a
// sign-in, saves the tokens whenever the client renews them, and deletes the account on
// sign-out.
//
// Locking. `mu_` (reader/writer) guards the account and the client. It is never held while a
// request runs through the client: the client calls tokenChanged, which takes `mu_`
// exclusively, from inside the request. Readers get copies (GetAccount) or a shared handle
// (GetClient), so nothing they hold changes under them.
//
// Concurrent saves and changes. Every change of the account goes through Update (exclusive),
// so a change never interleaves with a save or another change. SaveAccount holds the shared
// side for the whole save and writes under `saveMu_`: two saves at the same moment write one
// after the other, and since no change can happen while either holds the shared side, both
// write the same, current record. Each write replaces the file atomically. The lock order is
// always mu_ before saveMu_.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "net/http/client.h"
#include "services/account/account.h"
#include "services/oauth/oauth.h"

namespace auth {

// How the game will be started: signed in, or offline.
enum class Mode : int { Authenticated = 0, Offline = 1 };

class Controller {
 public:
  // `accountFile` is the account file's path (DatFile of StorageDir/account when empty);
  // `oauthConfig` the token endpoint the clients renew against.
  explicit Controller(std::string accountFile = {}, oauth::Config oauthConfig = oauth::DefaultConfig());
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Restores the saved account. An unreadable file is reported, logged and removed; the user
  // is then signed out. Always succeeds.
  [[nodiscard]] errors::Result<void> Init();
  // Installs the account behind a fresh sign-in token: fetches its launcher data, then swaps
  // in account and client. Does not save (the sign-in flow does).
  [[nodiscard]] errors::Result<void> Login(const oauth::Token& token);
  // Deletes the account file and forgets account and client.
  void Logout();

  std::optional<account::Account> GetAccount() const;
  std::shared_ptr<const http::Client> GetClient() const;
  bool HasAccount() const;

  // Changes the live account under the exclusive lock; false when nobody is signed in. `fn`
  // must not send requests.
  bool Update(const std::function<void(account::Account&)>& fn);
  // Reads the live account under the shared lock; false when nobody is signed in.
  bool View(const std::function<void(const account::Account&)>& fn) const;

  // Writes the account file; failures are reported and logged, never returned.
  void SaveAccount(const std::string& cause);

  const std::string& AccountFile() const { return file_; }

 private:
  void restore(account::Account acct);
  void tokenChanged(uint64_t generation, const oauth::Token& token);
  void saveAccountLocked(const std::string& cause) const;
  std::shared_ptr<const http::Client> newClient(const oauth::Token& token, oauth::ChangeFn change) const;

  std::string file_;
  oauth::Config oauth_;
  ctx::Context ctx_ = ctx::Context::Background();

  mutable std::shared_mutex mu_;
  std::optional<account::Account> acct_;
  std::shared_ptr<const http::Client> client_;
  mutable std::mutex saveMu_;
  // Each client calls back into the controller; a client left over from an earlier sign-in
  // (a request still running after a new sign-in) must not touch the new account.
  uint64_t generation_ = 0;
};

}  // namespace auth
