// The control message of bsdiff series inside patch files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace pwr {

struct BsdiffControl {
  std::string add;
  std::string copy;
  int64_t seek = 0;
  bool eof = false;

  void Reset() {
    add.clear();
    copy.clear();
    seek = 0;
    eof = false;
  }
  void Encode(std::string& out) const;
  errors::Result<void> Merge(std::string_view b);
  std::string String() const;
  bool operator==(const BsdiffControl&) const = default;
};

}  // namespace pwr
