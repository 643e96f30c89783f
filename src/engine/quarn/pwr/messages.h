// Messages of the patch, signature and wounds files, hand-encoded over protowire.
//
// Every message follows proto3: fields at their default are not written, unknown
// fields (and known fields with an unexpected wire type) are skipped, absent fields
// read as zero. Each is a protowire::Message, decoded by protowire::Decode (Reset, then
// Merge, reusing string capacity), so one instance read over and over allocates nothing
// once its strings have grown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace pwr {

// ---- enums ----

enum class CompressionAlgorithm : int32_t { NONE = 0, BROTLI = 1, GZIP = 2, ZSTD = 3 };
enum class HashAlgorithm : int32_t { SHAKE128_32 = 0, CRC32C = 1 };
enum class WoundKind : int32_t { FILE = 0, SYMLINK = 1, DIR = 2, CLOSED_FILE = 3 };

// The value's name, or its decimal number for a value outside the enum.
std::string ToString(CompressionAlgorithm v);
std::string ToString(HashAlgorithm v);
std::string ToString(WoundKind v);

// ---- messages ----

struct CompressionSettings {
  CompressionAlgorithm algorithm = CompressionAlgorithm::NONE;
  int32_t quality = 0;

  void Reset() { *this = {}; }
  void Encode(std::string& out) const;
  errors::Result<void> Merge(std::string_view b);
  // "BROTLI-q1"
  std::string ToString() const;
  std::string String() const;
  bool operator==(const CompressionSettings&) const = default;
};

struct PatchHeader {
  // Presence matters: an empty settings message means NONE, no message is an error.
  std::optional<CompressionSettings> compression;

  void Reset() { compression.reset(); }
  void Encode(std::string& out) const;
  errors::Result<void> Merge(std::string_view b);
  std::string String() const;
  bool operator==(const PatchHeader&) const = default;
};

struct SignatureHeader {
  std::optional<CompressionSettings> compression;

  void Reset() { compression.reset(); }
  void Encode(std::string& out) const;
  errors::Result<void> Merge(std::string_view b);
  std::string String() const;
  bool operator==(const SignatureHeader&) const = default;
};

struct SyncHeader {
  enum class Type : int32_t { RSYNC = 0, BSDIFF = 1 };

  Type type = Type::RSYNC;
  // Field number 16.
  int64_t fileIndex = 0;

  void Reset() { *this = {}; }
  void Encode(std::string& out) const;
  errors::Result<void> Merge(std::string_view b);
  std::string String() const;
  bool operator==(const SyncHeader&) const = default;
};
std::string ToString(SyncHeader::Type v);

struct BsdiffHeader {
  int64_t targetIndex = 0;

  void Reset() { *this = {}; }
  void Encode(std::string& out) const;
  errors::Result<void> Merge(std::string_view b);
  std::string String() const;
  bool operator==(const BsdiffHeader&) const = default;
};

struct SyncOp {
  enum class Type : int32_t { BLOCK_RANGE = 0, DATA = 1, HEY_YOU_DID_IT = 2049 };

  Type type = Type::BLOCK_RANGE;
  int64_t fileIndex = 0;
  int64_t blockIndex = 0;
  int64_t blockSpan = 0;
  std::string data;

  void Reset() {
    type = Type::BLOCK_RANGE;
    fileIndex = blockIndex = blockSpan = 0;
    data.clear();
  }
  void Encode(std::string& out) const;
  errors::Result<void> Merge(std::string_view b);
  std::string String() const;
  bool operator==(const SyncOp&) const = default;
};
std::string ToString(SyncOp::Type v);

struct BlockHash {
  uint32_t weakHash = 0;
  std::string strongHash;

  void Reset() {
    weakHash = 0;
    strongHash.clear();
  }
  void Encode(std::string& out) const;
  errors::Result<void> Merge(std::string_view b);
  std::string String() const;
  bool operator==(const BlockHash&) const = default;
};

struct ManifestHeader {
  std::optional<CompressionSettings> compression;
  HashAlgorithm algorithm = HashAlgorithm::SHAKE128_32;

  void Reset() { *this = {}; }
  void Encode(std::string& out) const;
  errors::Result<void> Merge(std::string_view b);
  std::string String() const;
  bool operator==(const ManifestHeader&) const = default;
};

struct ManifestBlockHash {
  std::string hash;

  void Reset() { hash.clear(); }
  void Encode(std::string& out) const;
  errors::Result<void> Merge(std::string_view b);
  std::string String() const;
  bool operator==(const ManifestBlockHash&) const = default;
};

struct WoundsHeader {
  void Reset() {}
  void Encode(std::string&) const {}
  errors::Result<void> Merge(std::string_view b);
  std::string String() const { return {}; }
  bool operator==(const WoundsHeader&) const = default;
};

struct Wound {
  int64_t index = 0;
  int64_t start = 0;
  int64_t end = 0;
  WoundKind kind = WoundKind::FILE;

  void Reset() { *this = {}; }
  void Encode(std::string& out) const;
  errors::Result<void> Merge(std::string_view b);
  std::string String() const;
  bool operator==(const Wound&) const = default;
};

}  // namespace pwr
