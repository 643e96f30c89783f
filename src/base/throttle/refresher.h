// Runs an operation periodically in the background until stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/tasks/tasks.h"

namespace throttle {

class Refresher {
 public:
  using Fn = std::function<errors::Result<void>()>;

  // The loop runs as a task of `runner`, which stops it when it closes.
  explicit Refresher(Fn fn, tasks::Runner& runner = tasks::Default()) : fn_(std::move(fn)), runner_(runner) {}
  // Stops the loop; an `fn` that is running finishes on its own.
  ~Refresher() { Stop(); }
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Calls `fn` every `period`, the first time one full period from now. Calls never overlap:
  // a tick that comes while `fn` runs is held and served right after it, later ones are
  // dropped. A failed call is logged and reported; the loop goes on. Once the runner has
  // closed (the process is ending) nothing starts.
  void Start(ctx::Clock::duration period);
  // Ends the loop without waiting for it. Idempotent; any thread.
  void Stop();

 private:
  Fn fn_;
  tasks::Runner& runner_;
  std::mutex mu_;  // Start and Stop may come from different threads
  ctx::CancelFunc cancel_;
};

}  // namespace throttle
