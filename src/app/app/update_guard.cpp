/*
 * Lets one update request run at a time, recorded as a numbered mark under a single mutex.
 * TryStart sets the mark and hands out a request with a cancellable context. Ending that request
 * clears the mark and wakes a waiting Cancel.
 */
#include "app/app/update_guard.h"

#include <utility>

#include "base/logging/log.h"

namespace app {

const errors::Error& ErrUpdateRunning() {
  static const errors::Error e = errors::New("an update request is already running");
  return e;
}

UpdateGuard::Request::Request(Request&& other) noexcept
    : guard_(std::exchange(other.guard_, nullptr)), id_(other.id_), ctx_(std::move(other.ctx_)) {}

void UpdateGuard::Request::Done() {
  // The exchange empties guard_, so a repeated Done or a moved-from request's destructor does
  // nothing.
  if (auto* g = std::exchange(guard_, nullptr)) g->finish(id_);
}

std::optional<UpdateGuard::Request> UpdateGuard::TryStart() {
  locking::MutexLock lk(mu_);
  if (active_) return std::nullopt;
  logging::Info("marking as updating");
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  const uint64_t id = ++next_;
  active_ = Active{id, std::move(cancel)};
  return Request(this, id, std::move(c));
}

bool UpdateGuard::Running() const {
  locking::MutexLock lk(mu_);
  return active_.has_value();
}

void UpdateGuard::finish(uint64_t id) {
  locking::MutexLock lk(mu_);
  if (!active_ || active_->id != id) return;
  active_.reset();
  finished_.NotifyAll();
}

// Not for the thread running the request: it would wait for its own Done.
void UpdateGuard::Cancel() {
  {
    locking::MutexLock lk(mu_);
    if (!active_) return;
    logging::Info("cancelling updates");
    active_->cancel();
    // The wait releases the lock: the request's Done takes it to end.
    const uint64_t id = active_->id;
    while (active_ && active_->id == id) finished_.Wait(mu_);
  }
  logging::Info("cancellation complete");
}

bool UpdateGuard::IfIdle(const std::function<void()>& fn) {
  locking::MutexLock lk(mu_);
  if (active_) return false;
  // Runs with mu_ held, so fn must not call this guard again.
  fn();
  return true;
}

}  // namespace app
