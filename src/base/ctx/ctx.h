// Cancellation and deadlines for long operations, in the manner of Go's context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/errors/errors.h"

namespace ctx {

// The errors a context ends with.
// ErrCanceled is the one cancellation error: whatever stops when cancelled returns or wraps it.
const errors::Error& ErrCanceled();          // "context canceled"
const errors::Error& ErrDeadlineExceeded();  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // Never ends.
  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why it ended, or nothing while it runs.
  std::optional<errors::Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` has passed; returns Done().
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Calls `fn` once when the context ends (at once, on this thread, if it already has).
  // The id removes the callback before it runs.
  uint64_t OnDone(std::function<void()> fn) const;
  // Once this returns, the callback is not running and never will, so what it touches may
  // be freed; a callback that is running on another thread is waited for. Called from
  // inside a callback of this context it does not wait (it would wait for itself).
  void RemoveOnDone(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
};

// A child that ends when the parent ends or when the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` with ErrDeadlineExceeded.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace ctx
