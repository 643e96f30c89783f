/*
 * Runs browser sign-in as two background tasks per attempt: one serves the loopback listener, the
 * other waits for the outcome and passes it to the hooks. The open attempt is shared under one
 * mutex, and a second mutex guards the count of waiting tasks that the destructor drains.
 * Whichever way an attempt ends, closing it is what lets its serving task finish.
 */
#include "services/signin/signin.h"

#include "base/errors/format.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "base/tasks/tasks.h"

namespace signin {

// Closing first makes a pending Wait return; otherwise the loop below could last for the whole
// sign-in time-out. A hook must not destroy the flow, as the destructor would then wait for the
// very task it runs on.
Flow::~Flow() {
  Close();
  locking::MutexLock lk(tasksMu_);
  while (tasks_ > 0) tasksDone_.Wait(tasksMu_);
}

void Flow::SetOptionsForTest(oauth::LoopbackOptions opts) {
  locking::MutexLock lk(mu_);
  opts_ = std::move(opts);
}

errors::Result<std::string> Flow::URL() {
  locking::MutexLock lk(mu_);
  if (!attempt_) {
    if (auto r = start(); !r) return errors::Fail(errors::Errorf("error initializing loopback server: %w", r.error()));
  }
  return attempt_->URL();
}

// Takes the attempt out under the lock but closes it after release, because closing may wait for
// open requests and would hold up URL and forget meanwhile.
void Flow::Close() {
  std::shared_ptr<oauth::Loopback> attempt;
  {
    locking::MutexLock lk(mu_);
    attempt = std::move(attempt_);
  }
  if (attempt) attempt->Close();
}

void Flow::forget(const std::shared_ptr<oauth::Loopback>& attempt) {
  locking::MutexLock lk(mu_);
  // Sign-out or a newer attempt may already have replaced it.
  if (attempt_ == attempt) attempt_.reset();
}

errors::Result<void> Flow::start() {
  logging::Debug("initializing loopback");
  auto lb = oauth::Loopback::New(opts_);
  if (!lb) {
    logging::Error("error initializing loopback server", {{"error", lb.error()}});
    return errors::Fail(lb.error());
  }
  std::shared_ptr<oauth::Loopback> attempt = *lb;
  // This task holds only the attempt, not the flow, so the destructor need not wait for it.
  auto served = tasks::Default().Post([attempt] {
    logging::Debug("loopback server starting");
    if (auto r = attempt->Serve(); !r) logging::Error("error starting loopback server", {{"error", r.error()}});
  });
  if (!served) {
    attempt->Close();
    return errors::Fail(served.error());
  }
  {
    // Counted before posting, so that the task cannot decrement the count before it was raised.
    locking::MutexLock lk(tasksMu_);
    tasks_++;
  }
  auto waited = tasks::Default().Post([this, attempt] {
    wait(attempt);
    // The destructor may go on once this task no longer touches the flow.
    locking::MutexLock lk(tasksMu_);
    if (--tasks_ == 0) tasksDone_.NotifyAll();
  });
  if (!waited) {
    {
      locking::MutexLock lk(tasksMu_);
      tasks_--;
    }
    // The serving task ends once the attempt closes.
    attempt->Close();
    return errors::Fail(waited.error());
  }
  // Set only once both tasks are posted, so a failed start leaves no attempt and the next URL call
  // tries again. The caller still holds mu_, so a waiting task that ends at once blocks in forget
  // until this is done.
  attempt_ = attempt;
  return {};
}

void Flow::wait(const std::shared_ptr<oauth::Loopback>& attempt) {
  logging::Debug("waiting for loopback result");
  auto token = attempt->Wait();
  logging::Info("loopback result received",
                {{"has_token", token.has_value()}, {"error", token ? std::optional<errors::Error>() : token.error()}});
  attempt->Close();
  // Done before any hook runs, so a URL call after a failure starts a new attempt instead of
  // returning the finished one's address.
  forget(attempt);
  if (!token) {
    // Sign-out closed the attempt: nobody is waiting for its outcome any more.
    if (errors::Is(token.error(), ctx::ErrCanceled())) return;
    logging::Error("error in loopback result", {{"error", token.error()}});
    if (!errors::Is(token.error(), oauth::ErrTimeout())) report::Capture(token.error());
    hooks_.failed(token.error());
    return;
  }
  auto controller = hooks_.controller();
  if (!controller) return;
  if (auto r = controller->Login(*token); !r) {
    logging::Printf("error during login: %v", r.error().Message());
    report::Capture(r.error());
    hooks_.failed(r.error());
    return;
  }
  hooks_.loggedIn();
  controller->SaveAccount("login_success");
  hooks_.saved();
}

}  // namespace signin
