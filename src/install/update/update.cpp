/*
 * Turns pending updates and their progress into the JSON records the interface receives, and
 * supplies the shared cancel error. Summarize starts a List and lets each update fill it in
 * through Populate, where WithAction and AddDownload settle how several updates combine.
 */
#include "install/update/update.h"

#include <algorithm>

namespace update {

void List::WithAction(const Type& t) {
  // Summarize starts with "update", so there only "install" still changes the action.
  if (!PrimaryAction.empty() && t != kActionInstall) return;
  PrimaryAction = t;
}

void List::AddDownload(int64_t bytes) {
  // The flag stays set whatever follows: 100, -1 and 50 leave a DownloadSize of 150, but to_json
  // omits it.
  if (bytes < 0) DownloadSizeUnknown = true;
  DownloadSize = DownloadSize.value_or(0) + std::max<int64_t>(bytes, 0);
}

void to_json(nlohmann::json& j, const List& l) {
  // GameVersion is written as null when unset, whereas DownloadSize is left out.
  j = nlohmann::json{{"PrimaryAction", l.PrimaryAction}, {"GameVersion", nullptr}};
  if (l.GameVersion) j["GameVersion"] = *l.GameVersion;
  if (l.DownloadSize && !l.DownloadSizeUnknown) j["DownloadSize"] = *l.DownloadSize;
}

void to_json(nlohmann::json& j, const CancelInfo& c) { j = nlohmann::json{{"message", c.Message}}; }

CancelInfo CancellingUpdates() { return {{"update_status.cancelling_updates"}}; }
CancelInfo CancellingValidation() { return {{"update_status.cancelling_validation"}}; }

void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json{{"message", e.Message}, {"progress", e.Progress}};
  if (e.CancelInfo) j["cancel_info"] = *e.CancelInfo;
  auto put = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  put("download_progress", e.DownloadProgress);
  put("download_total", e.DownloadTotal);
  put("download_bps", e.DownloadBPS);
  put("extract_progress", e.ExtractProgress);
  put("extract_total", e.ExtractTotal);
}

void to_json(nlohmann::json& j, const Notification& n) {
  j = nlohmann::json{{"message", n.Message}};
  if (n.Type && !n.Type->empty()) j["type"] = *n.Type;
  if (n.Duration && n.Duration->count() != 0) j["duration"] = n.Duration->count();
}

const errors::Error& ErrUpdateCanceled() {
  // Built once on first use, so the returned reference stays valid while the program runs.
  static const errors::Error e = errors::WithCause("update context canceled", ctx::ErrCanceled());
  return e;
}

std::optional<List> Summarize(const std::vector<std::shared_ptr<Interface>>& updates) {
  if (updates.empty()) return std::nullopt;
  List list{.PrimaryAction = kActionUpdate};
  for (const auto& u : updates) u->Populate(list);
  return list;
}

}  // namespace update
