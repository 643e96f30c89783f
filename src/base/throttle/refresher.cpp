#include "base/throttle/refresher.h"

#include <stop_token>

#include "base/logging/log.h"
#include "base/report/report.h"

namespace throttle {
namespace {

void Loop(const ctx::Context& c, const Refresher::Fn& fn, ctx::Clock::duration period) {
  auto next = ctx::Clock::now() + period;
  for (;;) {
    if (c.WaitUntil(next)) return;
    next += period;
    bool held = true;
    while (held) {
      if (auto res = fn(); !res) {
        logging::Warn("error refreshing application state", {{"error", res.error()}});
        report::Capture(res.error());
      }
      if (c.Done()) return;
      // Ticks that fell due meanwhile: the first is held, the rest are dropped.
      auto now = ctx::Clock::now();
      held = next <= now;
      while (next <= now) next += period;
    }
  }
}

}  // namespace

void Refresher::Start(ctx::Clock::duration period) {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_();
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  // The loop owns copies of what it needs, so Stop never has to wait for a refresh under way.
  auto posted = runner_.Post([c, cancel, fn = fn_, period](std::stop_token st) {
    std::stop_callback onClose(st, cancel);
    Loop(c, fn, period);
  });
  if (!posted) {
    logging::Debug("refresher not started", {{"error", posted.error()}});
    return;
  }
  cancel_ = std::move(cancel);
}

void Refresher::Stop() {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_();
}

}  // namespace throttle
