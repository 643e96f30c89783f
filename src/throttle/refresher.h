// Runs an operation periodically in the background until stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace throttle {

class Refresher {
 public:
  using Fn = std::function<errors::Result<void>()>;

  explicit Refresher(Fn fn) : fn_(std::move(fn)) {}
  // Stops the loop; an `fn` that is running finishes on its own.
  ~Refresher() { Stop(); }
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Calls `fn` every `period`, the first time one full period from now. Calls never overlap:
  // a tick that comes while `fn` runs is held and served right after it, later ones are
  // dropped. A failed call is logged and reported; the loop goes on.
  void Start(ctx::Clock::duration period);
  // Ends the loop. Idempotent.
  void Stop();

 private:
  Fn fn_;
  ctx::CancelFunc cancel_;
};

}  // namespace throttle
