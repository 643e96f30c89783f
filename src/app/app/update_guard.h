// The one running update request: applying updates, validating, uninstalling or repairing a
// build. Starting one checks and marks in one step, so of two commands arriving together one
// runs and the other is refused; the page has no queue to show, and a request that waited for
// another would run on what that one left behind. A request's end clears only its own mark.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/locking/locking.h"

namespace app {

// The error of a refused request whose command has no other way to say it did not run.
const errors::Error& ErrUpdateRunning();

class UpdateGuard {
 public:
  // A started request; ends when Done is called or when it is destroyed, whichever is first.
  class Request {
   public:
    Request(Request&& other) noexcept;
    Request& operator=(Request&&) = delete;
    ~Request() { Done(); }

    // Ends once the request's context is cancelled (by Cancel).
    const ctx::Context& Context() const { return ctx_; }
    // Clears this request's mark and lets a waiting Cancel return. Never blocks.
    void Done();

   private:
    friend class UpdateGuard;
    Request(UpdateGuard* guard, uint64_t id, ctx::Context c) : guard_(guard), id_(id), ctx_(std::move(c)) {}
    UpdateGuard* guard_;
    uint64_t id_;
    ctx::Context ctx_;
  };

  UpdateGuard() = default;
  UpdateGuard(const UpdateGuard&) = delete;
  UpdateGuard& operator=(const UpdateGuard&) = delete;

  // Starts a request, or none while another runs.
  [[nodiscard]] std::optional<Request> TryStart() EXCLUDES(mu_);
  bool Running() const EXCLUDES(mu_);
  // Cancels the running request and returns once it has finished; at once when none runs.
  void Cancel() EXCLUDES(mu_);
  // Runs `fn` while no request runs, keeping one from starting meanwhile; false (and `fn` not
  // run) while one runs.
  bool IfIdle(const std::function<void()>& fn) EXCLUDES(mu_);

 private:
  void finish(uint64_t id) EXCLUDES(mu_);

  struct Active {
    uint64_t id;
    ctx::CancelFunc cancel;
  };
  mutable locking::Mutex mu_;
  locking::CondVar finished_;
  // Each request's number; a Done that comes late cannot end a newer request.
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::optional<Active> active_ GUARDED_BY(mu_);
};

}  // namespace app
