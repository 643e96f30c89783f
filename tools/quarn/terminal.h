// What the tool shows on a terminal: a progress bar with speed on standard error (only
// when it is a terminal), and the interrupt handling that cancels a running verb.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/ctx/ctx.h"
#include "base/io/progress.h"

namespace quarntool {

class ProgressBar {
 public:
  // `total_bytes` turns the fraction into a speed; 0 shows none. `verbose` prints the
  // engine's debug messages (on a terminal or not).
  ProgressBar(std::string title, int64_t total_bytes, bool verbose = false);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Callbacks into this bar; safe to call from several threads.
  const io::ProgressConsumer& Consumer() const { return consumer_; }
  void SetTotal(int64_t total_bytes);
  // Clears the bar's line (before printing anything else).
  void Finish();
  bool Enabled() const { return enabled_; }

 private:
  void Set(double fraction);
  void Label(std::string_view label);
  void Message(std::string_view level, std::string_view text);
  void DrawLocked(bool force);

  std::string title_;
  int64_t total_;
  bool enabled_;
  bool verbose_;
  io::ProgressConsumer consumer_;

  std::mutex mu_;
  double fraction_ = 0;
  std::string label_;
  bool drawn_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  // Redraws now and then, so the clock moves while one large file takes its time.
  std::jthread ticker_;
};

// Turns SIGINT and SIGTERM into the cancellation of Context(); a second signal ends the
// process at once. Create it before any other thread. A signal already pending when it
// is created (sent while the parent blocked it) counts before the constructor returns.
class Interrupts {
 public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;
  const ctx::Context& Context() const { return cc_.first; }
  bool Interrupted() const { return interrupted_.load(); }

 private:
  // Reads one signal from signal_fd_; false when none was there.
  bool TakeSignal();
  void Watch();

  std::pair<ctx::Context, ctx::CancelFunc> cc_;
  std::atomic<bool> interrupted_{false};
  int signal_fd_ = -1;
  // Written by the destructor, so the watching thread ends at once instead of at its
  // next time-out.
  int wake_fd_ = -1;
  std::jthread thread_;
};

}  // namespace quarntool
