// Proto3 wire primitives for the hand-written message codecs of the patch engine.
//
// Encoding appends to a std::string so a caller can reuse one buffer for many
// messages. Decoding works over a std::string_view and never allocates on the
// success path; errors say which primitive failed and at which byte.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/errors.h"
#include "base/strfmt/strfmt.h"

namespace protowire {

enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

// Largest field number proto allows (2^29 - 1).
inline constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;
// A uint64 never needs more than ten 7-bit groups.
inline constexpr int kMaxVarintLen = 10;

// ---- encoding ----

inline void AppendVarint(std::string& out, uint64_t v) {
  char buf[kMaxVarintLen];
  int n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, static_cast<size_t>(n));
}

inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline void AppendTag(std::string& out, uint32_t field, WireType type) {
  AppendVarint(out, (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(type));
}

// proto3 singular scalar: the default (0) is not written. Signed values are passed
// as their two's complement (int64 -1 takes ten bytes, as proto3 prescribes).
inline void AppendVarintField(std::string& out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  AppendTag(out, field, WireType::Varint);
  AppendVarint(out, v);
}

// proto3 singular bytes/string: the default (empty) is not written.
inline void AppendBytesField(std::string& out, uint32_t field, std::string_view v) {
  if (v.empty()) return;
  AppendTag(out, field, WireType::Bytes);
  AppendVarint(out, v.size());
  out.append(v);
}

// A sub-message, written even when its encoding is empty: presence matters
// (an empty CompressionSettings differs from an absent one).
inline void AppendMessageField(std::string& out, uint32_t field, std::string_view encoded) {
  AppendTag(out, field, WireType::Bytes);
  AppendVarint(out, encoded.size());
  out.append(encoded);
}

// ---- decoding ----

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool Done() const { return pos_ >= data_.size(); }
  size_t Position() const { return pos_; }

  // The next field's number and wire type. Field 0, group wire types (3, 4) and
  // the unassigned types (6, 7) are errors.
  errors::Result<std::pair<uint32_t, WireType>> NextTag() {
    size_t at = pos_;
    auto v = TRY(Varint(), strfmt::Sprintf("reading field tag at byte %d", at));
    uint64_t field = v >> 3;
    uint32_t wt = static_cast<uint32_t>(v & 7);
    if (field == 0) return errors::Fail(errors::New(strfmt::Sprintf("invalid field number 0 at byte %d", at)));
    if (field > kMaxFieldNumber) {
      return errors::Fail(errors::New(strfmt::Sprintf("field number %d out of range at byte %d", field, at)));
    }
    switch (wt) {
      case 0:
      case 1:
      case 2:
      case 5:
        return std::pair<uint32_t, WireType>{static_cast<uint32_t>(field), static_cast<WireType>(wt)};
      default:
        return errors::Fail(
            errors::New(strfmt::Sprintf("unsupported wire type %d for field %d at byte %d", wt, field, at)));
    }
  }

  errors::Result<uint64_t> Varint() {
    // Fast path: single-byte varints are by far the most common.
    if (pos_ < data_.size() && static_cast<uint8_t>(data_[pos_]) < 0x80) {
      return static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_++]));
    }
    size_t start = pos_;
    uint64_t v = 0;
    for (int i = 0; i < kMaxVarintLen; ++i) {
      if (pos_ >= data_.size()) {
        return errors::Fail(errors::New(strfmt::Sprintf("truncated varint at byte %d", start)));
      }
      uint8_t b = static_cast<uint8_t>(data_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        // The tenth byte may only carry the top bit of a uint64.
        if (i == kMaxVarintLen - 1 && b > 1) {
          return errors::Fail(errors::New(strfmt::Sprintf("varint overflows 64 bits at byte %d", start)));
        }
        return v;
      }
    }
    return errors::Fail(errors::New(strfmt::Sprintf("varint longer than 10 bytes at byte %d", start)));
  }

  // A length-delimited payload, as a view into the input.
  errors::Result<std::string_view> Bytes() {
    size_t at = pos_;
    auto n = TRY(Varint(), strfmt::Sprintf("reading length at byte %d", at));
    size_t left = data_.size() - pos_;
    if (n > left) {
      return errors::Fail(errors::New(
          strfmt::Sprintf("length %d at byte %d exceeds the %d bytes left", n, at, static_cast<uint64_t>(left))));
    }
    std::string_view out = data_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }

  errors::Result<uint64_t> Fixed64() { return Fixed(8); }
  errors::Result<uint32_t> Fixed32() {
    auto v = TRY(Fixed(4));
    return static_cast<uint32_t>(v);
  }

  // Skips the value of a field of the given wire type (unknown fields).
  errors::Result<void> Skip(WireType type) {
    switch (type) {
      case WireType::Varint: {
        TRY(Varint());
        return {};
      }
      case WireType::Fixed64: {
        TRY(Fixed(8));
        return {};
      }
      case WireType::Fixed32: {
        TRY(Fixed(4));
        return {};
      }
      case WireType::Bytes: {
        TRY(Bytes());
        return {};
      }
    }
    return errors::Fail(errors::New(strfmt::Sprintf("unsupported wire type %d", static_cast<int>(type))));
  }

 private:
  errors::Result<uint64_t> Fixed(size_t n) {
    if (data_.size() - pos_ < n) {
      return errors::Fail(errors::New(strfmt::Sprintf("truncated fixed%d at byte %d", n * 8, pos_)));
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

// ---- typed helpers for hand-written message codecs ----

// int64/int32/uint32/bool/enum values as proto3 decodes them from a varint: 32-bit
// kinds keep the low 32 bits.
inline errors::Result<int64_t> Int64(Reader& r) {
  auto v = TRY(r.Varint());
  return static_cast<int64_t>(v);
}
inline errors::Result<int32_t> Int32(Reader& r) {
  auto v = TRY(r.Varint());
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}
inline errors::Result<uint32_t> Uint32(Reader& r) {
  auto v = TRY(r.Varint());
  return static_cast<uint32_t>(v);
}
inline errors::Result<bool> Bool(Reader& r) {
  auto v = TRY(r.Varint());
  return v != 0;
}
template <class E>
errors::Result<E> Enum(Reader& r) {
  auto v = TRY(Int32(r));
  return static_cast<E>(v);
}

// Encoding of int32 and enums: negative values are sign-extended to ten bytes.
inline uint64_t FromInt32(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
inline uint64_t FromInt64(int64_t v) { return static_cast<uint64_t>(v); }

// Walks the fields of `msg`. fn(field, type, reader) returns true when it consumed the
// value and false to have it skipped. A known field that arrives with a different wire
// type is handed to fn all the same; fn should return false for it so it is skipped as
// an unknown field, as proto3 decoders do. Errors read "decoding <name>: ...".
template <class F>
errors::Result<void> ForEachField(std::string_view msg, std::string_view name, F&& fn) {
  Reader r(msg);
  while (!r.Done()) {
    auto tag = TRY(r.NextTag(), std::string("decoding ").append(name));
    errors::Result<bool> used = fn(tag.first, tag.second, r);
    if (!used) {
      return errors::Fail(errors::Wrap(strfmt::Sprintf("decoding %s field %d", name, tag.first), used.error()));
    }
    if (!*used) {
      if (auto ok = r.Skip(tag.second); !ok) {
        return errors::Fail(
            errors::Wrap(strfmt::Sprintf("decoding %s: skipping field %d", name, tag.first), ok.error()));
      }
    }
  }
  return {};
}

// Stores a decoded value into `dst` and reports the field consumed.
template <class T, class V>
errors::Result<bool> Store(T& dst, errors::Result<V> v) {
  if (!v) return errors::Fail(v.error());
  dst = static_cast<T>(*v);
  return true;
}

// ---- messages ----

// A hand-written message: Reset puts every field back to its default, keeping the capacity
// of its strings; Merge reads fields into it, each one read replacing the field's value.
template <class M>
concept Message = requires(M& m, std::string_view b) {
  m.Reset();
  { m.Merge(b) } -> std::same_as<errors::Result<void>>;
};

// How every message is decoded: Reset, then Merge. One instance decoded over and over thus
// allocates nothing once its strings have grown.
template <Message M>
errors::Result<void> Decode(M& m, std::string_view b) {
  m.Reset();
  return m.Merge(b);
}

}  // namespace protowire
