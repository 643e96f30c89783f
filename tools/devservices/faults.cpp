/*
 * Turns JSON into checked fault records and keeps the active ones in a list shared between
 * threads. Take picks the record for a request and returns a copy, whose id a caller can then pass
 * to Hang. One mutex guards the list, the id counter and the stop flag. Waiting threads sleep on
 * one condition variable, which Clear and Shutdown signal after changing that state.
 */
#include "faults.h"

#include <algorithm>

namespace devservices {

errors::Result<Fault> FaultFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return errors::Fail(errors::New("a fault is a JSON object"));
  // A new fault setting must be added here too, or it is refused. The "id" and "hits" that
  // FaultToJson writes are not accepted, so a listed fault cannot be posted back unchanged.
  static const std::vector<std::string> kKeys = {"host",    "path",     "method",       "status",  "body",  "delay_ms",
                                                 "hang",    "truncate", "bad_json",     "corrupt", "times", "rate_bps",
                                                 "drip_ms", "endless",  "ignore_range", "changed"};
  for (const auto& [k, _] : j.items())
    if (std::find(kKeys.begin(), kKeys.end(), k) == kKeys.end())
      return errors::Fail(errors::New("unknown fault key " + k));
  Fault f;
  try {
    f.host = j.value("host", "");
    // The path is the one required key: at() throws without it, while the others fall back to
    // defaults.
    f.path = j.at("path").get<std::string>();
    f.method = j.value("method", "");
    if (j.contains("status")) f.status = j["status"].get<int>();
    f.body = j.value("body", "");
    f.delayMs = j.value("delay_ms", 0);
    f.hang = j.value("hang", false);
    if (j.contains("truncate")) f.truncate = j["truncate"].get<size_t>();
    f.badJson = j.value("bad_json", false);
    f.corrupt = j.value("corrupt", false);
    f.times = j.value("times", -1);
    f.rateBps = j.value("rate_bps", int64_t{0});
    f.dripMs = j.value("drip_ms", 0);
    f.endless = j.value("endless", false);
    f.ignoreRange = j.value("ignore_range", false);
    f.changed = j.value("changed", false);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(std::string("malformed fault: ") + e.what()));
  }
  if (f.path.empty()) return errors::Fail(errors::New("a fault needs a path"));
  if (f.status && (*f.status < 100 || *f.status > 599)) return errors::Fail(errors::New("status out of range"));
  // The upper limit of 600000 ms is ten minutes.
  if (f.delayMs < 0 || f.delayMs > 600000) return errors::Fail(errors::New("delay_ms out of range"));
  if (f.rateBps < 0) return errors::Fail(errors::New("rate_bps out of range"));
  if (f.dripMs < 0 || f.dripMs > 600000) return errors::Fail(errors::New("drip_ms out of range"));
  return f;
}

nlohmann::json FaultToJson(const Fault& f) {
  nlohmann::json j = {{"id", f.id},           {"host", f.host},        {"path", f.path}, {"method", f.method},
                      {"body", f.body},       {"delay_ms", f.delayMs}, {"hang", f.hang}, {"bad_json", f.badJson},
                      {"corrupt", f.corrupt}, {"times", f.times},      {"hits", f.hits}};
  // Optional settings are tested for presence, not value, so a truncate of 0 is still listed.
  if (f.status) j["status"] = *f.status;
  if (f.truncate) j["truncate"] = *f.truncate;
  if (f.rateBps) j["rate_bps"] = f.rateBps;
  if (f.dripMs) j["drip_ms"] = f.dripMs;
  if (f.endless) j["endless"] = true;
  if (f.ignoreRange) j["ignore_range"] = true;
  if (f.changed) j["changed"] = true;
  return j;
}

uint64_t Faults::Add(Fault f) {
  std::lock_guard lock(mu_);
  // Any id the caller set is overwritten. The counter is not reset by Clear, so a removed fault's
  // id is not handed out again.
  f.id = nextId_++;
  faults_.push_back(f);
  return f.id;
}

void Faults::Clear(std::optional<uint64_t> id) {
  {
    std::lock_guard lock(mu_);
    if (id)
      std::erase_if(faults_, [&](const Fault& f) { return f.id == *id; });
    else
      faults_.clear();
  }
  // Signalled after the lock is released, so woken threads can take it at once.
  cv_.notify_all();
}

std::vector<Fault> Faults::List() const {
  std::lock_guard lock(mu_);
  return faults_;
}

std::optional<Fault> Faults::Take(const std::string& host, const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto& f : faults_) {
    if (!f.host.empty() && f.host != host) continue;
    if (!f.method.empty() && f.method != method) continue;
    bool match = f.path.ends_with('*') ? path.starts_with(std::string_view(f.path).substr(0, f.path.size() - 1))
                                       : path == f.path;
    // The earliest added match wins. One with times 2 serves two requests, then stays listed at 0
    // and lets later faults match; a negative count is never lowered.
    if (!match || f.times == 0) continue;
    if (f.times > 0) --f.times;
    ++f.hits;
    return f;
  }
  return std::nullopt;
}

void Faults::Hang(uint64_t id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so a fault cleared between Take and Hang does not
  // block. A used-up fault is still in the list and therefore still hangs its last request.
  cv_.wait_for(lock, limit, [&] {
    return stopping_ || std::none_of(faults_.begin(), faults_.end(), [&](const Fault& f) { return f.id == id; });
  });
}

void Faults::Delay(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // A Clear wakes this wait too, but the condition sends it back to sleep for the remaining time.
  cv_.wait_for(lock, d, [&] { return stopping_; });
}

bool Faults::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void Faults::Shutdown() {
  {
    std::lock_guard lock(mu_);
    // Nothing sets this back, so later calls to Hang and Delay return at once.
    stopping_ = true;
  }
  cv_.notify_all();
}

}  // namespace devservices
