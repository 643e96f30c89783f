/*
 * Keeps the account, its HTTP client and a generation number in step under one lock. Init and
 * Login install a client whose callback carries the generation of that moment; when the client
 * renews its tokens, tokenChanged stores and saves them if the generation still matches. Logout
 * clears both and raises the number. Login requests the account data before it takes the lock.
 */
#include "services/auth/controller.h"

#include <unistd.h>

#include <cerrno>

#include "base/errors/format.h"
#include "base/io/io.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "system/crypto/crypto.h"
#include "system/orlith/orlith.h"

namespace auth {

Controller::Controller(std::string accountFile, oauth::Config oauthConfig)
    : file_(accountFile.empty() ? crypto::DatFile(orlith::StorageDir() + "/account") : std::move(accountFile)),
      oauth_(std::move(oauthConfig)) {}

std::shared_ptr<const http::Client> Controller::newClient(const oauth::Token& token, oauth::ChangeFn change) const {
  return std::make_shared<const http::Client>(oauth::NewWatchClient(ctx_, token, std::move(change), oauth_));
}

errors::Result<void> Controller::Init() {
  auto acct = account::Account::ReadFile(file_);
  if (!acct) {
    if (io::IsNotExist(acct.error())) return {};
    report::Capture(acct.error());
    logging::Error("unable to read account file", {{"error", acct.error()}, {"file", file_}});
    // A damaged or foreign file only stands in the way of a fresh sign-in.
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
      errors::Error err = io::MakeOsError("remove", file_, errno);
      report::Capture(err);
      logging::Error("failed to remove invalid account file", {{"file", file_}, {"error", err}});
    }
    return {};
  }
  restore(std::move(*acct));
  return {};
}

void Controller::restore(account::Account acct) {
  oauth::Token token = acct.OAuthToken();
  std::unique_lock lk(mu_);
  uint64_t gen = ++generation_;
  // The callback holds this, so the controller must outlive the clients it hands out.
  client_ = newClient(token, [this, gen](const oauth::Token& t) { tokenChanged(gen, t); });
  acct_ = std::move(acct);
}

errors::Result<void> Controller::Login(const oauth::Token& token) {
  logging::Debug("processing login attempt");
  // A renewal while the account data is fetched must not be lost: the temporary client
  // reports it here.
  auto latest = std::make_shared<oauth::Token>(token);
  // The callback shares ownership of latest, so its target lives as long as the client. It leaves
  // the live account alone, which may still belong to an earlier sign-in.
  auto first = newClient(token, [latest](const oauth::Token& t) { *latest = t; });
  account::Account acct(file_);
  if (auto r = acct.Refresh(*first, "login"); !r)
    return errors::Fail(errors::Errorf("unable to refresh account after login: %w", r.error()));
  // Has to follow Refresh, whose request may have renewed the tokens.
  acct.SetToken(*latest);
  oauth::Token lasting = *latest;
  std::unique_lock lk(mu_);
  uint64_t gen = ++generation_;
  client_ = newClient(lasting, [this, gen](const oauth::Token& t) { tokenChanged(gen, t); });
  acct_ = std::move(acct);
  return {};
}

void Controller::tokenChanged(uint64_t generation, const oauth::Token& token) {
  std::unique_lock lk(mu_);
  // If the restored account is generation 1 and a new sign-in is 2, a late renewal from the first
  // client arrives with 1 and is dropped.
  if (!acct_ || generation != generation_) return;
  // A new expiry alone is not worth a write.
  if (acct_->Token.AccessToken == token.AccessToken && acct_->Token.RefreshToken == token.RefreshToken) return;
  logging::Debug("oauth token(s) changed");
  acct_->SetToken(token);
  saveAccountLocked("token_changed");
}

void Controller::Logout() {
  logging::Info("user logout");
  std::unique_lock lk(mu_);
  // Done under the exclusive lock: a renewal waiting in tokenChanged then finds no account and
  // cannot write the file again.
  if (acct_) acct_->Delete();
  acct_.reset();
  client_.reset();
  ++generation_;
}

std::optional<account::Account> Controller::GetAccount() const {
  std::shared_lock lk(mu_);
  return acct_;
}

std::shared_ptr<const http::Client> Controller::GetClient() const {
  std::shared_lock lk(mu_);
  return client_;
}

bool Controller::HasAccount() const {
  std::shared_lock lk(mu_);
  return acct_.has_value();
}

bool Controller::Update(const std::function<void(account::Account&)>& fn) {
  std::unique_lock lk(mu_);
  if (!acct_) return false;
  // fn runs with mu_ held, so it must not call methods that lock it, SaveAccount included. The
  // change stays in memory until the caller saves.
  fn(*acct_);
  return true;
}

bool Controller::View(const std::function<void(const account::Account&)>& fn) const {
  std::shared_lock lk(mu_);
  if (!acct_) return false;
  fn(*acct_);
  return true;
}

void Controller::SaveAccount(const std::string& cause) {
  std::shared_lock lk(mu_);
  saveAccountLocked(cause);
}

// The caller must hold mu_, shared or exclusive. Locking it here would deadlock tokenChanged,
// which already holds it.
void Controller::saveAccountLocked(const std::string& cause) const {
  logging::Info("requesting account save", {{"cause", cause}});
  if (!acct_) return;
  std::lock_guard save(saveMu_);
  if (auto r = acct_->SaveFile(); !r) {
    report::Capture(r.error());
    logging::Error("unable to save account file", {{"error", r.error()}, {"file", acct_->Source()}});
  }
}

}  // namespace auth
