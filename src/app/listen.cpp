/*
 * Converts progress reports and notifications to JSON and emits them as page events, leaving out
 * optional keys that have nothing to say.
 */
#include "app/listen.h"

namespace app {

void to_json(nlohmann::json& j, const Message& m) {
  j = nlohmann::json{{"id", m.id}};
  if (!m.params.is_null() && !m.params.empty()) j["params"] = m.params;
}

void to_json(nlohmann::json& j, const CancelInfo& c) { j = nlohmann::json{{"message", c.message}}; }

void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json{{"message", e.message}, {"progress", e.progress}};
  if (e.cancelInfo) j["cancel_info"] = *e.cancelInfo;
  // Zero and absent look the same to the page: progress 0 of total 500 sends only download_total.
  auto put = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  put("download_progress", e.downloadProgress);
  put("download_total", e.downloadTotal);
  put("download_bps", e.downloadBps);
  put("extract_progress", e.extractProgress);
  put("extract_total", e.extractTotal);
}

void to_json(nlohmann::json& j, const Notification& n) {
  j = nlohmann::json{{"message", n.message}};
  if (n.type && !n.type->empty()) j["type"] = *n.type;
  // Counted in milliseconds, so Notify's default goes out as 5000. An explicit zero is not
  // replaced by that default and is dropped here.
  if (n.duration && n.duration->count() != 0) j["duration"] = n.duration->count();
}

void AppListen::Event(const app::Event& e) const { emit_("update:status", e); }

void AppListen::Notify(const Notification& n) const {
  Notification out = n;
  if (!out.type || out.type->empty()) out.type = "info";
  if (!out.duration) out.duration = std::chrono::seconds(5);
  emit_("notify", out);
}

}  // namespace app
