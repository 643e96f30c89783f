/*
 * Encodes, decodes and prints the messages of the engine's files. Each Encode appends fields by
 * number, and the matching Merge hands protowire::ForEachField a callback that claims a field only
 * when both its number and wire type fit. The numbers in the two must agree, or data is skipped
 * without an error. String leaves out default values, as the encoding does, using the small text
 * helpers at the top.
 */
#include "engine/quarn/pwr/messages.h"

#include "base/strfmt/strfmt.h"
#include "engine/velm/protowire/protowire.h"

namespace pwr {

using protowire::WireType;

namespace {

// Looks the value up in a short list and falls back to its number, so a value read from a newer
// file still prints: CompressionAlgorithm 7 gives "7".
template <class E>
std::string EnumText(E v, std::initializer_list<std::pair<E, const char*>> names) {
  for (const auto& [value, name] : names) {
    if (value == v) return name;
  }
  return std::to_string(static_cast<int32_t>(v));
}

bool IsVarint(WireType t) { return t == WireType::Varint; }
bool IsBytes(WireType t) { return t == WireType::Bytes; }

// Merges a nested CompressionSettings, creating it when absent.
errors::Result<bool> MergeSettings(std::optional<CompressionSettings>& dst, protowire::Reader& r) {
  // Nested messages arrive as a length-delimited byte string; a failed read leaves dst as it was.
  auto b = TRY(r.Bytes());
  // Created only when absent, so a repeated field merges into the earlier one: algorithm 1
  // followed by a second message with quality 9 gives BROTLI-q9. An empty message still marks the
  // settings as present.
  if (!dst) dst.emplace();
  if (auto ok = dst->Merge(b); !ok) return errors::Fail(ok.error());
  // True tells ForEachField that the field has been consumed.
  return true;
}

// Absent settings write nothing. Present settings go through AppendMessageField even if inner is
// empty, because readers tell an empty message (NONE) from a missing one.
void EncodeSettings(std::string& out, uint32_t field, const std::optional<CompressionSettings>& s) {
  if (!s) return;
  // Two fields, each with a one-byte tag and a varint of up to 10 bytes, the length a negative
  // int32 takes.
  std::string inner;  // at most 22 bytes
  s->Encode(inner);
  protowire::AppendMessageField(out, field, inner);
}

// Keeps presence visible: default settings print "compression:{}", absent ones print nothing.
std::string SettingsText(const std::optional<CompressionSettings>& s) {
  return s ? "compression:{" + s->String() + "}" : std::string();
}

// Puts a space only between parts that hold text, so callers can pass an empty string for each
// field at its default.
std::string Join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Zero gives no text, just as a zero field is not encoded.
std::string IntText(const char* name, int64_t v) { return v == 0 ? std::string() : strfmt::Sprintf("%s:%d", name, v); }

// Up to 32 bytes are shown quoted, longer values only by size, which keeps a 64 KiB block of data
// down to "data:<65536 bytes>".
std::string BytesText(const char* name, const std::string& v) {
  if (v.empty()) return {};
  if (v.size() <= 32) return strfmt::Sprintf("%s:%q", name, v);
  return strfmt::Sprintf("%s:<%d bytes>", name, v.size());
}

}  // namespace

std::string ToString(CompressionAlgorithm v) {
  using A = CompressionAlgorithm;
  return EnumText(v, {{A::NONE, "NONE"}, {A::BROTLI, "BROTLI"}, {A::GZIP, "GZIP"}, {A::ZSTD, "ZSTD"}});
}
std::string ToString(HashAlgorithm v) {
  return EnumText(v, {{HashAlgorithm::SHAKE128_32, "SHAKE128_32"}, {HashAlgorithm::CRC32C, "CRC32C"}});
}
std::string ToString(WoundKind v) {
  using K = WoundKind;
  return EnumText(v, {{K::FILE, "FILE"}, {K::SYMLINK, "SYMLINK"}, {K::DIR, "DIR"}, {K::CLOSED_FILE, "CLOSED_FILE"}});
}
std::string ToString(SyncHeader::Type v) {
  return EnumText(v, {{SyncHeader::Type::RSYNC, "RSYNC"}, {SyncHeader::Type::BSDIFF, "BSDIFF"}});
}
// HEY_YOU_DID_IT is 2049, far from the other values, which a list of pairs handles without gaps; a
// type of 2 prints as "2".
std::string ToString(SyncOp::Type v) {
  using T = SyncOp::Type;
  return EnumText(v, {{T::BLOCK_RANGE, "BLOCK_RANGE"}, {T::DATA, "DATA"}, {T::HEY_YOU_DID_IT, "HEY_YOU_DID_IT"}});
}

// ---- CompressionSettings ----

void CompressionSettings::Encode(std::string& out) const {
  // NONE and quality 0 are defaults and take no bytes, so default settings encode to an empty
  // body.
  protowire::AppendVarintField(out, 1, protowire::FromInt32(static_cast<int32_t>(algorithm)));
  protowire::AppendVarintField(out, 2, protowire::FromInt32(quality));
}

// Does not reset first: fields missing from b keep their current values. MergeSettings relies on
// this to combine repeated messages, while a fresh decode needs Reset before it.
errors::Result<void> CompressionSettings::Merge(std::string_view b) {
  return protowire::ForEachField(b, "CompressionSettings",
                                 [this](uint32_t f, WireType t, protowire::Reader& r) -> errors::Result<bool> {
                                   // Both fields are varints, so one check covers them. No path
                                   // that returns false has read from r, which leaves the value
                                   // for ForEachField to skip.
                                   if (!IsVarint(t)) return false;
                                   if (f == 1) return protowire::Store(algorithm, protowire::Int32(r));
                                   if (f == 2) return protowire::Store(quality, protowire::Int32(r));
                                   return false;
                                 });
}

std::string CompressionSettings::ToString() const {
  // The pwr:: is needed because the member ToString hides the free functions of that name.
  return strfmt::Sprintf("%s-q%d", pwr::ToString(algorithm), quality);
}

std::string CompressionSettings::String() const {
  // GZIP with quality 9 gives "algorithm:GZIP quality:9"; default settings give an empty string.
  return Join({algorithm == CompressionAlgorithm::NONE ? "" : "algorithm:" + pwr::ToString(algorithm),
               IntText("quality", quality)});
}

// ---- PatchHeader / SignatureHeader ----

void PatchHeader::Encode(std::string& out) const { EncodeSettings(out, 1, compression); }

errors::Result<void> PatchHeader::Merge(std::string_view b) {
  return protowire::ForEachField(b, "PatchHeader",
                                 [this](uint32_t f, WireType t, protowire::Reader& r) -> errors::Result<bool> {
                                   // If the field never appears, compression stays empty, and
                                   // opening the patch then fails with ErrNoCompression.
                                   if (f == 1 && IsBytes(t)) return MergeSettings(compression, r);
                                   return false;
                                 });
}

std::string PatchHeader::String() const { return SettingsText(compression); }

void SignatureHeader::Encode(std::string& out) const { EncodeSettings(out, 1, compression); }

errors::Result<void> SignatureHeader::Merge(std::string_view b) {
  return protowire::ForEachField(b, "SignatureHeader",
                                 [this](uint32_t f, WireType t, protowire::Reader& r) -> errors::Result<bool> {
                                   // Same layout and same rule as PatchHeader: missing settings
                                   // remain distinct from empty ones.
                                   if (f == 1 && IsBytes(t)) return MergeSettings(compression, r);
                                   return false;
                                 });
}

std::string SignatureHeader::String() const { return SettingsText(compression); }

// ---- SyncHeader ----

void SyncHeader::Encode(std::string& out) const {
  protowire::AppendVarintField(out, 1, protowire::FromInt32(static_cast<int32_t>(type)));
  // Field numbers above 15 need a two-byte tag. The 16 has to match the one in Merge, since a
  // reader looking for 2 would skip it and see index 0.
  protowire::AppendVarintField(out, 16, protowire::FromInt64(fileIndex));
}

errors::Result<void> SyncHeader::Merge(std::string_view b) {
  return protowire::ForEachField(b, "SyncHeader",
                                 [this](uint32_t f, WireType t, protowire::Reader& r) -> errors::Result<bool> {
                                   if (!IsVarint(t)) return false;
                                   if (f == 1) return protowire::Store(type, protowire::Int32(r));
                                   if (f == 16) return protowire::Store(fileIndex, protowire::Int64(r));
                                   return false;
                                 });
}

std::string SyncHeader::String() const {
  // RSYNC is the default and is left out: a BSDIFF header for file 3 prints "type:BSDIFF
  // fileIndex:3", an RSYNC header for file 0 prints nothing.
  return Join({type == Type::RSYNC ? "" : "type:" + pwr::ToString(type), IntText("fileIndex", fileIndex)});
}

// ---- BsdiffHeader ----

void BsdiffHeader::Encode(std::string& out) const {
  // Index 0 produces an empty body, which reads back as 0 only if the message was reset before
  // Merge.
  protowire::AppendVarintField(out, 1, protowire::FromInt64(targetIndex));
}

errors::Result<void> BsdiffHeader::Merge(std::string_view b) {
  return protowire::ForEachField(b, "BsdiffHeader",
                                 [this](uint32_t f, WireType t, protowire::Reader& r) -> errors::Result<bool> {
                                   if (f == 1 && IsVarint(t)) return protowire::Store(targetIndex, protowire::Int64(r));
                                   return false;
                                 });
}

std::string BsdiffHeader::String() const { return IntText("targetIndex", targetIndex); }

// ---- SyncOp ----

void SyncOp::Encode(std::string& out) const {
  // BLOCK_RANGE is 0 and takes no bytes, while HEY_YOU_DID_IT takes a two-byte varint after its
  // tag.
  protowire::AppendVarintField(out, 1, protowire::FromInt32(static_cast<int32_t>(type)));
  protowire::AppendVarintField(out, 2, protowire::FromInt64(fileIndex));
  protowire::AppendVarintField(out, 3, protowire::FromInt64(blockIndex));
  protowire::AppendVarintField(out, 4, protowire::FromInt64(blockSpan));
  protowire::AppendBytesField(out, 5, data);
}

errors::Result<void> SyncOp::Merge(std::string_view b) {
  return protowire::ForEachField(b, "SyncOp",
                                 [this](uint32_t f, WireType t, protowire::Reader& r) -> errors::Result<bool> {
                                   // Fields here have mixed wire types, so each case checks its
                                   // own. A known number with the wrong type returns false and is
                                   // skipped like an unknown one.
                                   switch (f) {
                                     case 1:
                                       if (IsVarint(t)) return protowire::Store(type, protowire::Int32(r));
                                       return false;
                                     case 2:
                                       if (IsVarint(t)) return protowire::Store(fileIndex, protowire::Int64(r));
                                       return false;
                                     case 3:
                                       if (IsVarint(t)) return protowire::Store(blockIndex, protowire::Int64(r));
                                       return false;
                                     case 4:
                                       if (IsVarint(t)) return protowire::Store(blockSpan, protowire::Int64(r));
                                       return false;
                                     case 5:
                                       if (IsBytes(t)) {
                                         auto v = TRY(r.Bytes());
                                         // Assigning replaces the old content, so the last of
                                         // several data fields wins, and the string's capacity is
                                         // reused from one op to the next.
                                         data.assign(v);
                                         return true;
                                       }
                                       return false;
                                     default:
                                       return false;
                                   }
                                 });
}

std::string SyncOp::String() const {
  // A range of 2 blocks from block 4 of file 0 prints "blockIndex:4 blockSpan:2"; the missing type
  // and file index stand for their defaults.
  return Join({type == Type::BLOCK_RANGE ? "" : "type:" + pwr::ToString(type), IntText("fileIndex", fileIndex),
               IntText("blockIndex", blockIndex), IntText("blockSpan", blockSpan), BytesText("data", data)});
}

// ---- BlockHash ----

void BlockHash::Encode(std::string& out) const {
  // Already unsigned, so it widens to the varint without the FromInt helpers that the signed
  // fields use.
  protowire::AppendVarintField(out, 1, weakHash);
  protowire::AppendBytesField(out, 2, strongHash);
}

errors::Result<void> BlockHash::Merge(std::string_view b) {
  return protowire::ForEachField(b, "BlockHash",
                                 [this](uint32_t f, WireType t, protowire::Reader& r) -> errors::Result<bool> {
                                   if (f == 1 && IsVarint(t)) return protowire::Store(weakHash, protowire::Uint32(r));
                                   if (f == 2 && IsBytes(t)) {
                                     auto v = TRY(r.Bytes());
                                     // The length of the hash is not checked here; whatever the
                                     // field holds is stored.
                                     strongHash.assign(v);
                                     return true;
                                   }
                                   return false;
                                 });
}

std::string BlockHash::String() const {
  // weakHash widens from uint32 to int64, so high values print as positive numbers.
  return Join({IntText("weakHash", weakHash), BytesText("strongHash", strongHash)});
}

// ---- ManifestHeader / ManifestBlockHash ----

void ManifestHeader::Encode(std::string& out) const {
  // Unlike the algorithm, the settings have presence: without them field 1 is not written at all.
  EncodeSettings(out, 1, compression);
  protowire::AppendVarintField(out, 2, protowire::FromInt32(static_cast<int32_t>(algorithm)));
}

errors::Result<void> ManifestHeader::Merge(std::string_view b) {
  return protowire::ForEachField(b, "ManifestHeader",
                                 [this](uint32_t f, WireType t, protowire::Reader& r) -> errors::Result<bool> {
                                   // The two fields have different wire types, so number and type
                                   // are tested together for each.
                                   if (f == 1 && IsBytes(t)) return MergeSettings(compression, r);
                                   if (f == 2 && IsVarint(t)) return protowire::Store(algorithm, protowire::Int32(r));
                                   return false;
                                 });
}

std::string ManifestHeader::String() const {
  // With default algorithm and no settings the text is empty; CRC32C with empty settings gives
  // "compression:{} algorithm:CRC32C".
  return Join({SettingsText(compression),
               algorithm == HashAlgorithm::SHAKE128_32 ? "" : "algorithm:" + pwr::ToString(algorithm)});
}

// An empty hash encodes to an empty body.
void ManifestBlockHash::Encode(std::string& out) const { protowire::AppendBytesField(out, 1, hash); }

errors::Result<void> ManifestBlockHash::Merge(std::string_view b) {
  return protowire::ForEachField(b, "ManifestBlockHash",
                                 [this](uint32_t f, WireType t, protowire::Reader& r) -> errors::Result<bool> {
                                   if (f == 1 && IsBytes(t)) {
                                     auto v = TRY(r.Bytes());
                                     // Replaces the previous hash, so one instance can be reused
                                     // for a whole run of blocks.
                                     hash.assign(v);
                                     return true;
                                   }
                                   return false;
                                 });
}

std::string ManifestBlockHash::String() const { return BytesText("hash", hash); }

// ---- WoundsHeader / Wound ----

errors::Result<void> WoundsHeader::Merge(std::string_view b) {
  // No field is claimed, so whatever a header carries is skipped and the message has no state to
  // change.
  return protowire::ForEachField(b, "WoundsHeader",
                                 [](uint32_t, WireType, protowire::Reader&) -> errors::Result<bool> { return false; });
}

void Wound::Encode(std::string& out) const {
  // The signed fields go through FromInt64, so a negative value takes the full 10 varint bytes
  // rather than being rejected.
  protowire::AppendVarintField(out, 1, protowire::FromInt64(index));
  protowire::AppendVarintField(out, 2, protowire::FromInt64(start));
  protowire::AppendVarintField(out, 3, protowire::FromInt64(end));
  protowire::AppendVarintField(out, 4, protowire::FromInt32(static_cast<int32_t>(kind)));
}

errors::Result<void> Wound::Merge(std::string_view b) {
  return protowire::ForEachField(b, "Wound",
                                 [this](uint32_t f, WireType t, protowire::Reader& r) -> errors::Result<bool> {
                                   // All four fields are varints, so this test stands in for a
                                   // check in each case.
                                   if (!IsVarint(t)) return false;
                                   switch (f) {
                                     case 1:
                                       return protowire::Store(index, protowire::Int64(r));
                                     case 2:
                                       return protowire::Store(start, protowire::Int64(r));
                                     case 3:
                                       return protowire::Store(end, protowire::Int64(r));
                                     case 4:
                                       return protowire::Store(kind, protowire::Int32(r));
                                     default:
                                       return false;
                                   }
                                 });
}

std::string Wound::String() const {
  // A FILE wound on index 2 from 0 to 65536 prints "index:2 end:65536", as start and kind are at
  // their defaults.
  return Join({IntText("index", index), IntText("start", start), IntText("end", end),
               kind == WoundKind::FILE ? "" : "kind:" + pwr::ToString(kind)});
}

}  // namespace pwr
