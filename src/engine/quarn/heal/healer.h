// Healers: wounds consumers that repair what validation finds damaged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/channel.h"
#include "base/errors/errors.h"
#include "base/io/progress.h"
#include "engine/quarn/wounds/wounds.h"

namespace heal {

// One channel per file index: a file may be healed only once its channel yields a
// value or is closed.
using LockMap = std::vector<std::shared_ptr<ctx::Channel<bool>>>;

class Healer : public wounds::WoundsConsumer {
 public:
  virtual void SetConsumer(io::ProgressConsumer consumer) = 0;
  virtual void SetLockMap(LockMap lock_map) = 0;
  // Bytes rewritten so far.
  virtual int64_t TotalHealed() const = 0;
};

// `spec` is "<type>,<location>"; the only type is "archive", whose location is the path
// or http(s) URL of a zip archive holding the intact tree. `target` is the tree to repair.
errors::Result<std::unique_ptr<Healer>> NewHealer(const std::string& spec, const std::string& target);

}  // namespace heal
