// Browser sign-in: one loopback attempt at a time. The attempt's waiting task takes the token
// the browser brings back, logs the account in, lets the caller set up the signed-in user and
// saves the account.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "base/locking/locking.h"
#include "services/auth/controller.h"
#include "services/oauth/oauth.h"

namespace signin {

struct Hooks {
  // The controller to log in; the outcome is dropped while it returns null.
  std::function<std::shared_ptr<auth::Controller>()> controller;
  // After the log-in, before the account is saved: the caller's own set-up of the user.
  std::function<void()> loggedIn;
  // After the account is saved.
  std::function<void()> saved;
  // The attempt failed (not when it was closed): the error to show.
  std::function<void(const errors::Error&)> failed;
};

class Flow {
 public:
  explicit Flow(Hooks hooks) : hooks_(std::move(hooks)) {}
  // Closes an open attempt and waits for its waiting task, which calls the hooks.
  ~Flow();
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // The sign-in URL of the open attempt, starting one when none is open.
  errors::Result<std::string> URL() EXCLUDES(mu_);
  // Closes the open attempt, if any: its outcome is dropped (sign-out, shutdown).
  void Close() EXCLUDES(mu_);
  // Tests only: the attempts' options (time-out, OAuth endpoints).
  void SetOptionsForTest(oauth::LoopbackOptions opts) EXCLUDES(mu_);

 private:
  errors::Result<void> start() REQUIRES(mu_) EXCLUDES(tasksMu_);
  void wait(const std::shared_ptr<oauth::Loopback>& attempt) EXCLUDES(mu_);
  void forget(const std::shared_ptr<oauth::Loopback>& attempt) EXCLUDES(mu_);

  const Hooks hooks_;
  locking::Mutex mu_;
  // Set by start, cleared by its waiting task and Close.
  std::shared_ptr<oauth::Loopback> attempt_ GUARDED_BY(mu_);
  oauth::LoopbackOptions opts_ GUARDED_BY(mu_);
  // Waiting tasks still running.
  locking::Mutex tasksMu_;
  locking::CondVar tasksDone_;
  int tasks_ GUARDED_BY(tasksMu_) = 0;
};

}  // namespace signin
