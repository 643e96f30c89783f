// Messages of overlay patch files (a staged in-place rewrite of one file).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace pwr {

struct OverlayHeader {
  void Reset() {}
  void Encode(std::string&) const {}
  errors::Result<void> Merge(std::string_view b);
  std::string String() const { return {}; }
  bool operator==(const OverlayHeader&) const = default;
};

struct OverlayOp {
  // The terminator is 2040, not the 2049 of sync operations.
  enum class Type : int32_t { SKIP = 0, FRESH = 1, HEY_YOU_DID_IT = 2040 };

  Type type = Type::SKIP;
  int64_t len = 0;
  std::string data;

  void Reset() {
    type = Type::SKIP;
    len = 0;
    data.clear();
  }
  void Encode(std::string& out) const;
  errors::Result<void> Merge(std::string_view b);
  std::string String() const;
  bool operator==(const OverlayOp&) const = default;
};
std::string ToString(OverlayOp::Type v);

}  // namespace pwr
