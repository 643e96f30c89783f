/*
 * Keeps two settings in one JSON file, with Update chaining load, change and save. Load has no
 * error result, since whatever it cannot use leaves a default in place; Save reports its failures.
 */
#include "system/instsettings/instsettings.h"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/io/files.h"
#include "base/io/io.h"
#include "base/logging/log.h"
#include "system/orlith/orlith.h"

namespace instsettings {

const std::string& Path() {
  static const auto p = orlith::InStorageDir("launcher-settings.json");
  return p();
}

Settings Load() {
  Settings s;
  std::ifstream in(Path(), std::ios::binary);
  if (!in) return s;
  std::stringstream text;
  text << in.rdbuf();
  // The false turns exceptions off: malformed text gives a discarded value, tested next.
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    logging::Warn("ignoring unreadable launcher settings", {{"path", Path()}});
    return s;
  }
  if (auto it = j.find("send_error_reports"); it != j.end() && it->is_boolean()) s.sendErrorReports = it->get<bool>();
  if (auto it = j.find("download_limit"); it != j.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
    s.downloadLimit = it->get<int64_t>();
  return s;
}

errors::Result<void> Save(const Settings& s) {
  TRY(io::MkdirAll(orlith::StorageDir()));
  // The object is written anew each time, so a new setting needs a line here and one in Load.
  nlohmann::json j = {{"send_error_reports", s.sendErrorReports}, {"download_limit", s.downloadLimit}};
  return io::WriteAtomic(Path(), j.dump(2) + "\n", 0600);
}

errors::Result<void> Update(const std::function<void(Settings&)>& change) {
  static std::mutex mu;
  // The mutex is not recursive: `change` must not call Update itself.
  std::lock_guard lock(mu);
  Settings s = Load();
  change(s);
  return Save(s);
}

}  // namespace instsettings
