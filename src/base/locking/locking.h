// Lock relations the compiler checks: clang's thread-safety attributes (empty under other
// compilers) and a mutex, a scoped lock and a condition variable that carry them. libstdc++'s
// std::mutex has no annotations, so data guarded by one cannot be checked.
//
//   mutable locking::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bumpLocked() REQUIRES(mu_);
//   void Bump() EXCLUDES(mu_) { locking::MutexLock lk(mu_); bumpLocked(); }
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ORLITH_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORLITH_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORLITH_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORLITH_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORLITH_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORLITH_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ORLITH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORLITH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORLITH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORLITH_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORLITH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ORLITH_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORLITH_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace locking {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable over a locking::Mutex. Wait releases the mutex while it sleeps, so the
// caller re-checks its condition in a loop, under the lock the analysis sees it holding.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace locking
