/*
 * Measures the clock's drift once per process on a background task and warns the user when it is
 * too large. The task's stop token cancels the context that both the measurement and the message
 * box receive, so closing the runner ends either one. A failed measurement is only logged.
 */
#include "app/host/host.h"

#include <mutex>
#include <stop_token>

#include "base/logging/log.h"
#include "base/strfmt/strfmt.h"
#include "base/tasks/tasks.h"
#include "net/net/timesync.h"
#include "system/alert/alert.h"

namespace host {

void RunTimeSyncCheck(const ctx::Context& c) {
  logging::Debug("starting async time sync check");
  auto status = net::CheckTimeSync(c);
  if (!status) {
    logging::Warn("unable to check time sync", {{"error", status.error()}});
    return;
  }
  if (status->InSync) {
    logging::Info("system clock in sync", {{"drift", net::DurationString(status->Drift)}});
    return;
  }
  logging::Error("system clock out of sync", {{"drift", net::DurationString(status->Drift)},
                                              {"local_time", net::TimeString(status->LocalTime)},
                                              {"server_time", net::TimeString(status->ServerTime)}});
  std::string text = strfmt::Sprintf(
      "Your computer's clock appears to be incorrect (%s). This will prevent secure connections from working "
      "properly.\n\n%s",
      net::FormatTimeDrift(status->Drift), "Please update your system time and try again.");
  (void)alert::ShowAlert("Orlith Launcher", text, alert::kError, c);  // no tool: the log line is all
}

void StartAsyncTimeSync() {
  static std::once_flag once;
  // The flag is used up even when Post fails, so a refused check is not tried again.
  std::call_once(once, [] {
    auto posted = tasks::Default().Post([](std::stop_token st) {
      auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
      // If stop was requested before this line, the callback runs right here and the check starts
      // with a cancelled context.
      std::stop_callback onClose(st, cancel);
      RunTimeSyncCheck(c);
    });
    if (!posted) logging::Debug("time sync check not started", {{"error", posted.error()}});
  });
}

}  // namespace host
