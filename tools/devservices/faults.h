// Faults the admin interface injects into the services: per host label and path, answer with
// a status, wait, hang, cut the body short, send it slowly or one byte at a time, make it
// endless, break the JSON, corrupt a file's bytes, ignore a range or serve a changed file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace devservices {

struct Fault {
  uint64_t id = 0;
  std::string host;           // host label ("account-data"); empty matches every host
  std::string path;           // exact path; a trailing '*' matches every path with that prefix
  std::string method;         // empty matches every method
  std::optional<int> status;  // answer this status (with `body`) instead of the real handler
  std::string body;
  int delayMs = 0;                 // wait before answering
  bool hang = false;               // never answer (until the fault is cleared or the server stops)
  std::optional<size_t> truncate;  // send only this many body bytes, then close
  bool badJson = false;            // replace the body by text that is not JSON, status unchanged
  bool corrupt = false;            // flip one byte in the middle of the body (same length)
  int64_t rateBps = 0;             // send the body at about this many bytes per second; 0: at once
  int dripMs = 0;                  // send the body one byte at a time, this many ms apart
  bool endless = false;            // the body never ends (no declared length): the real body, then spaces
  bool ignoreRange = false;        // answer a range request with the whole file (200)
  bool changed = false;            // serve a file as if replaced since: another ETag, one byte flipped
  int times = -1;                  // how many requests it applies to; -1 for all
  int hits = 0;
};

// Reads a fault from its admin JSON form; unknown keys are refused so typos show.
[[nodiscard]] errors::Result<Fault> FaultFromJson(const nlohmann::json& j);
nlohmann::json FaultToJson(const Fault& f);

class Faults {
 public:
  uint64_t Add(Fault f);
  // Removes one fault (id) or all; wakes hanging requests.
  void Clear(std::optional<uint64_t> id = std::nullopt);
  std::vector<Fault> List() const;
  // The first fault for this request, counted as used.
  std::optional<Fault> Take(const std::string& host, const std::string& method, const std::string& path);
  // Blocks a hanging request until its fault is cleared, the services stop, or `limit`.
  void Hang(uint64_t id, std::chrono::milliseconds limit);
  // Sleeps `d` unless the services stop first.
  void Delay(std::chrono::milliseconds d);
  bool Stopping() const;
  void Shutdown();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Fault> faults_;
  uint64_t nextId_ = 1;
  bool stopping_ = false;
};

}  // namespace devservices
