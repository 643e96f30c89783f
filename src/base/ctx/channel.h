// A bounded channel between threads, with close and receive-with-timeout, for the few
// places where work is handed from one thread to another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/ctx/ctx.h"

namespace ctx {

template <class T>
class Channel {
 public:
  // Capacity 0 is unbuffered: Send returns only once a receiver has taken the value.
  explicit Channel(size_t capacity = 0) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full. False when the channel is closed (the value is dropped).
  bool Send(T v) { return SendImpl(std::move(v), nullptr); }
  // Like Send, but gives up when `c` ends.
  bool Send(T v, const Context& c) { return SendImpl(std::move(v), &c); }
  // Never blocks; false when full or closed.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= std::max<size_t>(cap_, 1) || (cap_ == 0 && waitingReceivers_ == 0)) return false;
    q_.push_back(std::move(v));
    WakeReceiversLocked();
    return true;
  }

  // Blocks until a value arrives; nothing once the channel is closed and drained.
  std::optional<T> Receive() { return ReceiveUntil(std::nullopt, nullptr); }
  // Nothing when `c` ends first.
  std::optional<T> Receive(const Context& c) { return ReceiveUntil(std::nullopt, &c); }
  std::optional<T> ReceiveFor(Clock::duration d) { return ReceiveUntil(Clock::now() + d, nullptr); }
  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    return PopLocked();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    recvCv_.notify_all();
    sendCv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  // Senders and receivers wait on separate condition variables and are woken only when
  // someone waits: a hand-off per block in the validator must not cost a storm of wake-ups.
  void WakeReceiversLocked() {
    if (waitingReceivers_ == 1)
      recvCv_.notify_one();
    else if (waitingReceivers_ > 1)
      recvCv_.notify_all();
  }
  void WakeSendersLocked() {
    // Rendezvous senders wait for different tickets, so all of them look.
    if (waitingSenders_ > 0) sendCv_.notify_all();
  }

  T PopLocked() {
    T v = std::move(q_.front());
    q_.pop_front();
    taken_++;
    WakeSendersLocked();
    return v;
  }

  // Wakes this channel's waiters when `c` ends.
  uint64_t Watch(const Context* c) {
    if (!c) return 0;
    return c->OnDone([this] {
      std::lock_guard lk(mu_);
      recvCv_.notify_all();
      sendCv_.notify_all();
    });
  }

  bool SendImpl(T v, const Context* c) {
    uint64_t id = Watch(c);
    std::unique_lock lk(mu_);
    size_t room = std::max<size_t>(cap_, 1);
    auto canPush = [&] { return closed_ || q_.size() < room || (c && c->Done()); };
    if (!canPush()) {
      waitingSenders_++;
      sendCv_.wait(lk, canPush);
      waitingSenders_--;
    }
    bool ok = !closed_ && !(c && c->Done());
    if (ok) {
      q_.push_back(std::move(v));
      uint64_t ticket = taken_ + q_.size();
      WakeReceiversLocked();
      if (cap_ == 0) {
        // Rendezvous: wait until our value has been taken.
        auto settled = [&] { return taken_ >= ticket || closed_ || (c && c->Done()); };
        if (!settled()) {
          waitingSenders_++;
          sendCv_.wait(lk, settled);
          waitingSenders_--;
        }
        if (taken_ < ticket) {
          // Withdraw the value nobody took.
          q_.pop_back();
          ok = false;
        }
      }
    }
    lk.unlock();
    if (c) c->RemoveOnDone(id);
    return ok;
  }

  std::optional<T> ReceiveUntil(std::optional<Clock::time_point> until, const Context* c) {
    uint64_t id = Watch(c);
    std::unique_lock lk(mu_);
    auto ready = [&] { return !q_.empty() || closed_ || (c && c->Done()); };
    if (!ready()) {
      waitingReceivers_++;
      if (until)
        recvCv_.wait_until(lk, *until, ready);
      else
        recvCv_.wait(lk, ready);
      waitingReceivers_--;
    }
    std::optional<T> out;
    if (!q_.empty() && !(c && c->Done())) out = PopLocked();
    // A value this receiver leaves behind goes to another waiting receiver.
    if (!out && !q_.empty()) WakeReceiversLocked();
    lk.unlock();
    if (c) c->RemoveOnDone(id);
    return out;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable recvCv_;
  std::condition_variable sendCv_;
  std::deque<T> q_;
  uint64_t taken_ = 0;
  size_t waitingReceivers_ = 0;
  size_t waitingSenders_ = 0;
  bool closed_ = false;
};

}  // namespace ctx
