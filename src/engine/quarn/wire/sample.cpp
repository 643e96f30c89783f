/*
 * Converts a Sample to and from protobuf wire fields and into one line of text, with Encode and
 * Merge sharing one numbering: 1 for data, 2 for number, 3 for eof.
 */
#include "engine/quarn/wire/sample.h"

#include "base/strfmt/strfmt.h"
#include "engine/velm/protowire/protowire.h"

using protowire::WireType;

namespace {

std::string BytesText(const char* name, const std::string& v) {
  if (v.empty()) return {};
  if (v.size() <= 32) return strfmt::Sprintf(" %s:%q", name, v);
  return strfmt::Sprintf(" %s:<%d bytes>", name, v.size());
}

}  // namespace

namespace wire {

void Sample::Encode(std::string& out) const {
  protowire::AppendBytesField(out, 1, data);
  protowire::AppendVarintField(out, 2, protowire::FromInt64(number));
  protowire::AppendVarintField(out, 3, eof ? 1 : 0);
}

// Nothing is reset first, so fields missing from `b` keep their present values; a repeated data
// field ends with its last bytes, because assign replaces them.
errors::Result<void> Sample::Merge(std::string_view b) {
  return protowire::ForEachField(b, "Sample",
                                 [this](uint32_t f, WireType t, protowire::Reader& r) -> errors::Result<bool> {
                                   if (f == 1 && t == WireType::Bytes) {
                                     auto v = TRY(r.Bytes());
                                     data.assign(v);
                                     return true;
                                   }
                                   if (f == 2 && t == WireType::Varint)
                                     return protowire::Store(number, protowire::Int64(r));
                                   if (f == 3 && t == WireType::Varint)
                                     return protowire::Store(eof, protowire::Bool(r));
                                   // A known number with another wire type also ends here, with
                                   // nothing read from `r`.
                                   return false;
                                 });
}

std::string Sample::String() const {
  std::string s = BytesText("data", data);
  if (number != 0) s += strfmt::Sprintf(" number:%d", number);
  if (eof) s += " eof:true";
  // Each part brings its own leading space: number 5 with eof set gives " number:5 eof:true",
  // which loses its first character here.
  if (!s.empty()) s.erase(0, 1);
  return s;
}

}  // namespace wire
