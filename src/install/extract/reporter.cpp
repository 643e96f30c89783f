/*
 * Turns entry counts into update events, mapping an extraction's own progress onto the part of the
 * overall bar given by the phase's scale and offset.
 */
#include <algorithm>

#include "base/throttle/every.h"
#include "install/extract/extract.h"

namespace extract {

Progress Reporter(const update::Listen& listen, update::EventInfo info) {
  return [&listen, info = std::move(info), last = 0.0](int64_t done, int64_t total) mutable {
    // Capped at 1: with Scale 0.5 and Offset 0.25, 5 of 10 entries is sent as 0.5.
    double f = total > 0 ? static_cast<double>(std::min(done, total)) / static_cast<double>(total) : 0;
    if (info.Scale > 0) f *= info.Scale;
    if (!throttle::ProgressGate(&last, f)) return;
    listen.Event(update::Event{.Message = info.Message,
                               .Progress = f + info.Offset,
                               .CancelInfo = update::CancellingUpdates(),
                               .ExtractProgress = done,
                               .ExtractTotal = total});
  };
}

}  // namespace extract
