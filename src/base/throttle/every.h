// Cached fetches: a value fetched at most once per maximum age, shared by concurrent callers.
// At most one fetch per key is in flight; callers that come during it wait and take its
// result. A failed fetch is handed to everyone who waited for it but never served later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/errors/errors.h"

namespace throttle {

namespace detail {

template <class V>
struct State {
  errors::Result<V> last = errors::Fail(errors::New("not fetched"));
  std::chrono::steady_clock::time_point at{};  // zero: never fetched, or invalidated
  bool fetching = false;

  bool Invalid(std::chrono::steady_clock::duration maxAge) const {
    return !last || at == std::chrono::steady_clock::time_point{} || std::chrono::steady_clock::now() - at > maxAge;
  }
  void Set(errors::Result<V> v) {
    last = std::move(v);
    at = std::chrono::steady_clock::now();
  }
};

}  // namespace detail

// One cached value.
template <class V>
class Every {
 public:
  using Fetch = std::function<errors::Result<V>()>;
  Every(std::chrono::steady_clock::duration maxAge, Fetch fetch) : maxAge_(maxAge), fetch_(std::move(fetch)) {}

  errors::Result<V> Get() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !st_.fetching; });
    if (!st_.Invalid(maxAge_)) return st_.last;
    st_.fetching = true;
    lk.unlock();
    errors::Result<V> got = fetch_();
    lk.lock();
    st_.Set(std::move(got));
    st_.fetching = false;
    cv_.notify_all();
    return st_.last;
  }

  // The next Get fetches. A fetch in flight still hands its result to its waiters.
  void Invalidate() {
    std::lock_guard lk(mu_);
    st_.at = {};
  }

 private:
  const std::chrono::steady_clock::duration maxAge_;
  const Fetch fetch_;
  std::mutex mu_;
  std::condition_variable cv_;
  detail::State<V> st_;
};

// One cached value per key; keys compare by value (operator<). All keys share one lock and
// one condition: a finished fetch wakes every waiter, and each rechecks its own key.
template <class K, class V>
class EveryMap {
 public:
  using Fetch = std::function<errors::Result<V>(const K&)>;
  EveryMap(std::chrono::steady_clock::duration maxAge, Fetch fetch) : maxAge_(maxAge), fetch_(std::move(fetch)) {}

  errors::Result<V> Get(const K& key) {
    std::unique_lock lk(mu_);
    // Invalidate may drop the key's state while we wait, so look it up again each time.
    cv_.wait(lk, [&] {
      auto it = states_.find(key);
      return it == states_.end() || !it->second->fetching;
    });
    auto& slot = states_[key];
    if (!slot) slot = std::make_shared<detail::State<V>>();
    std::shared_ptr<detail::State<V>> st = slot;
    if (!st->Invalid(maxAge_)) return st->last;
    st->fetching = true;
    lk.unlock();
    errors::Result<V> got = fetch_(key);
    lk.lock();
    // Stored in the state this fetch began with: after an invalidation it is no longer in the
    // map, so the result reaches this caller only.
    st->Set(std::move(got));
    st->fetching = false;
    cv_.notify_all();
    return st->last;
  }

  // Forgets every key.
  void Invalidate() {
    std::lock_guard lk(mu_);
    states_.clear();
    cv_.notify_all();
  }

 private:
  const std::chrono::steady_clock::duration maxAge_;
  const Fetch fetch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<K, std::shared_ptr<detail::State<V>>> states_;
};

// Whether a progress fraction is worth an event: below 0.01, from 0.99 on, or at least 0.01
// above the last one that passed. Stores `x` in `*last` when it passes.
bool ProgressGate(double* last, double x);

}  // namespace throttle
