/*
 * Passes progress on unchanged; a notification is copied first, so its missing type and duration
 * can be filled in.
 */
#include "app/app/listen.h"

namespace app {

void AppListen::Event(const update::Event& e) const { emit_("update:status", e); }

void AppListen::Notify(const update::Notification& n) const {
  update::Notification out = n;
  if (!out.Type || out.Type->empty()) out.Type = "info";
  if (!out.Duration) out.Duration = std::chrono::seconds(5);
  emit_("notify", out);
}

}  // namespace app
