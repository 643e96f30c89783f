/*
 * Draws a one-line progress bar on standard error and turns termination signals into a cancelled
 * context. The bar is fed by callbacks that may come from several threads, while a ticker thread
 * redraws it between them; one mutex guards what they share. Signals are blocked for normal
 * delivery and read from a descriptor by a watching thread, so the handling runs as ordinary code,
 * free of the limits on signal handlers. Both classes start a thread that uses the object itself,
 * so each must end that thread before its members go away.
 */
#include "terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "engine/velm/tlc/tlc.h"

namespace quarntool {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;
constexpr size_t kLabelWidth = 40;

std::string Clock(double seconds) {
  // Estimates beyond 99 hours are shown as unknown. Otherwise 75 gives "1:15" and 3725 gives
  // "1:02:05".
  if (seconds < 0 || seconds > 99 * 3600) return "--:--";
  const int64_t s = static_cast<int64_t>(seconds);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  }
  return buf;
}

}  // namespace

ProgressBar::ProgressBar(std::string title, int64_t total_bytes, bool verbose)
    : title_(std::move(title)), total_(total_bytes), enabled_(isatty(STDERR_FILENO) == 1), verbose_(verbose) {
  start_ = last_draw_ = std::chrono::steady_clock::now();
  // Off a terminal neither the drawing callbacks nor the ticker exist, so logs receive no bar;
  // verbose messages are hooked up separately below.
  if (enabled_) {
    consumer_.on_progress = [this](double f) { Set(f); };
    consumer_.on_progress_label = [this](std::string_view l) { Label(l); };
    ticker_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        // Sleeps without the lock, so the callbacks are not held up. Finish may therefore be
        // followed by a wait of up to about 250 ms when the thread is joined.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::lock_guard lock(mu_);
        if (finished_) return;
        DrawLocked(true);
      }
    });
  }
  if (verbose_) consumer_.on_message = [this](std::string_view level, std::string_view text) { Message(level, text); };
}

// The join happens when ticker_ is destroyed. It is declared last and so goes first, while the
// mutex it locks still exists.
ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::SetTotal(int64_t total_bytes) {
  std::lock_guard lock(mu_);
  total_ = total_bytes;
}

void ProgressBar::Set(double fraction) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  // The limits keep the fill computed in DrawLocked within the width of the bar.
  fraction_ = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
  DrawLocked(false);
}

void ProgressBar::Label(std::string_view label) {
  std::lock_guard lock(mu_);
  // Only stored; the next draw shows it, so a rapid run of labels costs no output.
  label_.assign(label);
}

void ProgressBar::Message(std::string_view level, std::string_view text) {
  std::lock_guard lock(mu_);
  // Erases the bar so the message starts on a clean line; it is drawn again below the message. Off
  // a terminal drawn_ stays false, so no escape codes are written.
  if (drawn_) std::fputs("\r\033[K", stderr);
  std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(level.size()), level.data(), static_cast<int>(text.size()),
               text.data());
  drawn_ = false;
  if (enabled_ && !finished_) DrawLocked(true);
}

void ProgressBar::DrawLocked(bool force) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // At most one unforced draw per 100 ms, except that a full bar is drawn at once so the end is
  // not skipped.
  if (!force && drawn_ && now - last_draw_ < kRedraw && fraction_ < 1) return;
  last_draw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  std::string bar(kBarWidth, ' ');
  const int fill = static_cast<int>(fraction_ * kBarWidth);
  for (int i = 0; i < fill; ++i) bar[static_cast<size_t>(i)] = '=';
  // At one half, 15 cells are filled and the arrow takes the next; at 1 all 30 are filled and the
  // arrow would fall outside the string.
  if (fill < kBarWidth) bar[static_cast<size_t>(fill)] = '>';
  std::string speed;
  if (total_ > 0 && elapsed > 0.2) {
    speed = tlc::HumanSize(static_cast<int64_t>(fraction_ * static_cast<double>(total_) / elapsed)) + "/s";
  }
  // Assumes the average pace so far holds: a quarter done after 30 s means 120 s in all, so 90 s
  // remain, shown as "1:30". Very early values are withheld because they jump about.
  std::string eta = fraction_ > 0.01 && elapsed > 1 ? Clock(elapsed / fraction_ - elapsed) : "--:--";
  std::string label = label_;
  // Keeps the end of a long label, where a path has its file name: three dots and the last 37
  // bytes make 40.
  if (label.size() > kLabelWidth) label = "..." + label.substr(label.size() - kLabelWidth + 3);
  std::fprintf(stderr, "\r\033[K%s [%s] %5.1f%% %12s %s elapsed, ETA %s %s", title_.c_str(), bar.c_str(),
               fraction_ * 100, speed.c_str(), Clock(elapsed).c_str(), eta.c_str(), label.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::Finish() {
  // May be called repeatedly; only the first call clears the line. Later Set calls then draw
  // nothing.
  ticker_.request_stop();
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  if (enabled_ && drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

Interrupts::Interrupts() : cc_(ctx::WithCancel(ctx::Context::Background())) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A signalfd receives only signals that are blocked; otherwise their default action would end
  // the process first.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    // Without a way to watch them, the signals keep their default: they end the process.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  // Done before the thread starts, so the constructor and the watcher do not read signals at the
  // same time.
  TakeSignal();
  thread_ = std::jthread([this] { Watch(); });
}

bool Interrupts::TakeSignal() {
  signalfd_siginfo info;
  if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return false;
  const int sig = static_cast<int>(info.ssi_signo);
  // The second signal leaves without running destructors, so it works even if the verb is stuck.
  // The status follows the shell's custom: SIGINT is 2, giving 130.
  if (interrupted_.exchange(true)) _exit(128 + sig);
  std::fputs("\ninterrupted, stopping (again to quit at once)\n", stderr);
  // The flag is set before this, so code that notices the cancellation already finds Interrupted()
  // true.
  cc_.second();
  return true;
}

void Interrupts::Watch() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // The descriptor is non-blocking, so this empties it and then returns to poll.
    while (TakeSignal()) {
    }
  }
}

Interrupts::~Interrupts() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // The thread must be gone before the descriptors are closed, since it polls both.
    thread_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

}  // namespace quarntool
