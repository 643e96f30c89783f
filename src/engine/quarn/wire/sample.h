// The schema's Sample message. No file of the launcher holds it; it is kept so the
// schema is complete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace wire {

struct Sample {
  std::string data;
  int64_t number = 0;
  bool eof = false;

  void Reset() {
    data.clear();
    number = 0;
    eof = false;
  }
  void Encode(std::string& out) const;
  errors::Result<void> Merge(std::string_view b);
  std::string String() const;
  bool operator==(const Sample&) const = default;
};

}  // namespace wire
