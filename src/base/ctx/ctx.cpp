#include "base/ctx/ctx.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ctx {

const errors::Error& ErrCanceled() {
  static const errors::Error e = errors::New("context canceled");
  return e;
}

const errors::Error& ErrDeadlineExceeded() {
  static const errors::Error e = errors::New("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<errors::Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // The callback Cancel is running now (0: none) and the thread running it. RemoveOnDone
  // waits on callbackCv until that callback has returned, so whoever removed a callback may
  // free what it touches; on the running thread itself it cannot wait.
  uint64_t runningId = 0;
  std::thread::id runner;
  std::condition_variable callbackCv;
  bool cancellable = true;
  // Unhooks this context from its parent once it has ended.
  std::function<void()> detach;
  std::jthread timer;

  ~State() {
    // The timer may drop the last reference itself; it cannot join its own thread.
    if (timer.joinable() && timer.get_id() == std::this_thread::get_id()) timer.detach();
  }

  void Cancel(const errors::Error& why) {
    std::function<void()> det;
    std::unique_lock lk(mu);
    if (done) return;
    done = true;
    err = why;
    det.swap(detach);
    cv.notify_all();
    // One at a time, each taken out under the lock: a callback still in the map can be
    // removed and then never runs, and the one running is known to RemoveOnDone.
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      runningId = node.key();
      lk.unlock();
      node.mapped()();
      node.mapped() = nullptr;  // its captures go before RemoveOnDone's caller is released
      lk.lock();
      runningId = 0;
      callbackCv.notify_all();
    }
    lk.unlock();
    if (det) det();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::optional<errors::Error> Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, t, [&] { return s_->done; });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      if (!s_->cancellable) return 0;
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (id == 0) return;
  std::unique_lock lk(s_->mu);
  if (s_->callbacks.erase(id) > 0) return;
  // Called from inside a callback of this context: waiting would wait for ourselves.
  if (s_->runningId != 0 && s_->runner == std::this_thread::get_id()) return;
  s_->callbackCv.wait(lk, [&] { return s_->runningId != id; });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  std::weak_ptr<Context::State> weak = s;
  auto parentState = parent.s_;
  std::weak_ptr<Context::State> weakParent = parentState;
  uint64_t id = parent.OnDone([weak, weakParent] {
    auto st = weak.lock();
    auto p = weakParent.lock();
    if (!st || !p) return;
    std::optional<errors::Error> why;
    {
      std::lock_guard lk(p->mu);
      why = p->err;
    }
    st->Cancel(why ? *why : ErrCanceled());
  });
  if (id != 0) {
    std::lock_guard lk(s->mu);
    if (!s->done) {
      s->detach = [parent, id] { parent.RemoveOnDone(id); };
    }
  }
  {
    std::lock_guard lk(parentState->mu);
    if (parentState->deadline) s->deadline = parentState->deadline;
  }
  CancelFunc cancel = [s] { s->Cancel(ErrCanceled()); };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [c, cancel] = WithCancel(parent);
  auto s = c.s_;
  {
    std::lock_guard lk(s->mu);
    if (s->deadline && *s->deadline <= deadline) return {c, cancel};
    s->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    s->Cancel(ErrDeadlineExceeded());
    return {c, cancel};
  }
  std::weak_ptr<Context::State> weak = s;
  // The timer holds only a weak reference, so an abandoned context can still be freed;
  // its destructor then stops and joins the timer.
  s->timer = std::jthread([weak, deadline](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    if (!cv.wait_until(lk, st, deadline, [] { return false; }) && !st.stop_requested()) {
      if (auto s2 = weak.lock()) s2->Cancel(ErrDeadlineExceeded());
    }
  });
  return {c, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace ctx
