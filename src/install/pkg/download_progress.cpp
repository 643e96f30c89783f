/*
 * Turns download callbacks into update events and runs downloads that report through them.
 * Download and KeptDownload each build a retry reporter and a progress reporter from the same
 * event info, so both place the bar alike, and they translate a cancelled context into the
 * update's own cancel error. KeepsDownloads sorts the errors after which fetched files are worth
 * keeping.
 */
#include <algorithm>

#include "base/throttle/every.h"
#include "install/pkg/pkg.h"

namespace pkg {

// The returned callback holds listen by reference, so the listener must outlive it. What was sent
// last lives in the mutable lambda itself, which gives each download its own throttling.
download::Progress DownloadReporter(const update::Listen& listen, update::EventInfo info,
                                    std::chrono::steady_clock::duration spacing) {
  return [&listen, info = std::move(info), spacing, last = 0.0, lastBps = int64_t{0},
          sentAt = std::chrono::steady_clock::time_point{}](int64_t received, int64_t total, int64_t bps) mutable {
    double f = total > 0 ? static_cast<double>(std::min(received, total)) / static_cast<double>(total) : 0;
    // Scale and offset place this download within a larger bar: 150 of 200 bytes with scale 0.4
    // and offset 0.5 gives 0.75 * 0.4 + 0.5 = 0.8. A scale of 0 leaves the fraction as it is.
    if (info.Scale > 0) f *= info.Scale;
    // The gate remembers only values that were sent: one held back by the spacing must not
    // move its reference.
    double gated = last;
    const bool gate = throttle::ProgressGate(&gated, f);
    const bool speedChanged = bps != lastBps;
    const auto now = std::chrono::steady_clock::now();
    const bool complete = total > 0 && received >= total;
    // Completion waives the spacing but not the gate, so the last step of the bar is not held back
    // for arriving too soon after another event.
    const bool passes = gate && (complete || now - sentAt >= spacing);
    // A changed speed is sent at once, whatever the gate and the spacing say. Such an event also
    // restarts the spacing through sentAt.
    if (!speedChanged && !passes) return;
    if (gate) last = gated;
    lastBps = bps;
    sentAt = now;
    listen.Event(update::Event{.Message = info.Message,
                               .Progress = f + info.Offset,
                               .CancelInfo = update::CancellingUpdates(),
                               .DownloadProgress = received,
                               .DownloadTotal = total,
                               .DownloadBPS = bps});
  };
}

download::Retry RetryReporter(const update::Listen& listen, update::EventInfo info) {
  download::Retry retry;
  retry.onRetry = [&listen, info = std::move(info)](const download::RetryInfo& r) {
    // The same fraction as in DownloadReporter, so the bar stays where the transfer broke off; an
    // unknown total counts as 0 and avoids the division.
    double f = r.total > 0 ? static_cast<double>(std::min(r.received, r.total)) / static_cast<double>(r.total) : 0;
    if (info.Scale > 0) f *= info.Scale;
    listen.Event(update::Event{.Message = {"connection_lost_retrying", {{"attempt", r.attempt}, {"total", r.attempts}}},
                               .Progress = f + info.Offset,
                               .CancelInfo = update::CancellingUpdates(),
                               .DownloadProgress = r.received,
                               .DownloadTotal = r.total,
                               .DownloadBPS = 0});
  };
  return retry;
}

errors::Result<std::string> Download(const ctx::Context& c, const std::string& url, const std::string& sha256,
                                     const update::Listen& listen, update::EventInfo info) {
  // Built before the next statement moves info away; the retry reporter needs its own copy.
  auto retry = RetryReporter(listen, info);
  auto got = download::Temp(c, http::DefaultClient(), url, sha256, DownloadReporter(listen, std::move(info)), retry);
  if (!got && errors::Is(got.error(), ctx::ErrCanceled())) return errors::Fail(update::ErrUpdateCanceled());
  return got;
}

errors::Result<std::string> KeptDownload(const ctx::Context& c, const std::string& url, const std::string& sha256,
                                         const std::string& owner, const update::Listen& listen,
                                         update::EventInfo info) {
  auto retry = RetryReporter(listen, info);
  auto got =
      download::Kept(c, http::DefaultClient(), url, sha256, owner, DownloadReporter(listen, std::move(info)), retry);
  if (!got && errors::Is(got.error(), ctx::ErrCanceled())) return errors::Fail(update::ErrUpdateCanceled());
  return got;
}

bool KeepsDownloads(const errors::Error& err, const ctx::Context& c) {
  // A finished context counts whatever the error is, since a cancel can surface as another
  // failure.
  return c.Done() || errors::Is(err, ctx::ErrCanceled()) || errors::As<http::TransportError>(err) != nullptr;
}

}  // namespace pkg
