// Codecs of the overlay and bsdiff schema messages.
#include "base/strfmt/strfmt.h"
#include "engine/quarn/pwr/bsdiff_messages.h"
#include "engine/quarn/pwr/overlay_messages.h"
#include "engine/velm/protowire/protowire.h"

using protowire::WireType;

namespace {

// Overwrites dst and keeps its capacity, so a repeated field leaves its last value. If the read
// fails, dst is unchanged and the error goes up through Merge.
errors::Result<bool> StoreBytes(std::string& dst, protowire::Reader& r) {
  auto v = TRY(r.Bytes());
  dst.assign(v);
  return true;
}

// Each piece starts with a space so that String methods can append pieces without knowing which
// one comes first; Trim removes the one at the front.
std::string BytesText(const char* name, const std::string& v) {
  if (v.empty()) return {};
  if (v.size() <= 32) return strfmt::Sprintf(" %s:%q", name, v);
  return strfmt::Sprintf(" %s:<%d bytes>", name, v.size());
}

// Removes a single leading space, the one that the first piece brought along. An empty string
// stays empty.
std::string Trim(std::string s) {
  if (!s.empty() && s[0] == ' ') s.erase(0, 1);
  return s;
}

}  // namespace

namespace pwr {

std::string ToString(OverlayOp::Type v) {
  switch (v) {
    case OverlayOp::Type::SKIP:
      return "SKIP";
    case OverlayOp::Type::FRESH:
      return "FRESH";
    case OverlayOp::Type::HEY_YOU_DID_IT:
      return "HEY_YOU_DID_IT";
  }
  // Reached for numbers outside the enum, which a file may hold; they print in decimal.
  return std::to_string(static_cast<int32_t>(v));
}

errors::Result<void> OverlayHeader::Merge(std::string_view b) {
  // The header defines no fields, so everything in it is skipped.
  return protowire::ForEachField(b, "OverlayHeader",
                                 [](uint32_t, WireType, protowire::Reader&) -> errors::Result<bool> { return false; });
}

void OverlayOp::Encode(std::string& out) const {
  // The field numbers here must match those in Merge below, because a mismatch is skipped without
  // an error.
  protowire::AppendVarintField(out, 1, protowire::FromInt32(static_cast<int32_t>(type)));
  protowire::AppendVarintField(out, 2, protowire::FromInt64(len));
  protowire::AppendBytesField(out, 3, data);
}

errors::Result<void> OverlayOp::Merge(std::string_view b) {
  return protowire::ForEachField(b, "OverlayOp",
                                 [this](uint32_t f, WireType t, protowire::Reader& r) -> errors::Result<bool> {
                                   // Number and wire type must both fit. Otherwise the callback
                                   // returns false before touching the reader, and the field is
                                   // skipped.
                                   if (f == 1 && t == WireType::Varint)
                                     return protowire::Store(type, protowire::Int32(r));
                                   if (f == 2 && t == WireType::Varint)
                                     return protowire::Store(len, protowire::Int64(r));
                                   if (f == 3 && t == WireType::Bytes) return StoreBytes(data, r);
                                   return false;
                                 });
}

std::string OverlayOp::String() const {
  std::string s;
  // SKIP is the default and is not printed: a SKIP of 4096 gives "len:4096".
  if (type != Type::SKIP) s += " type:" + ToString(type);
  if (len != 0) s += strfmt::Sprintf(" len:%d", len);
  s += BytesText("data", data);
  return Trim(std::move(s));
}

}  // namespace pwr

namespace pwr {

void BsdiffControl::Encode(std::string& out) const {
  protowire::AppendBytesField(out, 1, add);
  protowire::AppendBytesField(out, 2, copy);
  protowire::AppendVarintField(out, 3, protowire::FromInt64(seek));
  // False is the default and takes no bytes, so only a control with eof set carries field 4.
  protowire::AppendVarintField(out, 4, eof ? 1 : 0);
}

errors::Result<void> BsdiffControl::Merge(std::string_view b) {
  return protowire::ForEachField(b, "Control",
                                 [this](uint32_t f, WireType t, protowire::Reader& r) -> errors::Result<bool> {
                                   // add and copy are replaced, not extended, but a field missing
                                   // from b keeps its old bytes, so a reused control needs Reset
                                   // first.
                                   if (f == 1 && t == WireType::Bytes) return StoreBytes(add, r);
                                   if (f == 2 && t == WireType::Bytes) return StoreBytes(copy, r);
                                   if (f == 3 && t == WireType::Varint)
                                     return protowire::Store(seek, protowire::Int64(r));
                                   if (f == 4 && t == WireType::Varint)
                                     return protowire::Store(eof, protowire::Bool(r));
                                   return false;
                                 });
}

std::string BsdiffControl::String() const {
  // With 100 bytes to add, nothing to copy and a seek of -5, the text is "add:<100 bytes>
  // seek:-5".
  std::string s = BytesText("add", add) + BytesText("copy", copy);
  if (seek != 0) s += strfmt::Sprintf(" seek:%d", seek);
  if (eof) s += " eof:true";
  return Trim(std::move(s));
}

}  // namespace pwr
