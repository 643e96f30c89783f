#include "throttle/refresher.h"

#include <thread>

#include "logging/log.h"
#include "sentry/sentry.h"

namespace throttle {

void Refresher::Start(ctx::Clock::duration period) {
  Stop();
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel_ = std::move(cancel);
  // Detached: the loop owns copies of what it needs, so Stop never has to wait for a
  // refresh that is under way.
  std::thread([c, fn = fn_, period] {
    auto next = ctx::Clock::now() + period;
    for (;;) {
      if (c.WaitUntil(next)) return;
      next += period;
      bool held = true;
      while (held) {
        if (auto res = fn(); !res) {
          logging::Warn("error refreshing application state", {{"error", res.error()}});
          sentry::Capture(res.error());
        }
        if (c.Done()) return;
        // Ticks that fell due meanwhile: the first is held, the rest are dropped.
        auto now = ctx::Clock::now();
        held = next <= now;
        while (next <= now) next += period;
      }
    }
  }).detach();
}

void Refresher::Stop() {
  if (cancel_) cancel_();
}

}  // namespace throttle
