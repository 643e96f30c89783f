/*
 * Converts between raw bytes and base64 or base32 text by shifting bits through an integer, and
 * wraps OpenSSL for hashing, random bytes and comparison. Both base64 directions take their
 * alphabet and padding rule from the same two helpers, so a change to a form reaches encoder and
 * decoder together.
 */
#include "system/crypto/encoding.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>

namespace crypto {
namespace {

const char* Alphabet(B64 form) {
  bool url = form == B64::Url || form == B64::UrlNoPad;
  return url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}
bool Padded(B64 form) { return form == B64::Std || form == B64::Url; }

}  // namespace

std::string Base64Encode(std::string_view raw, B64 form) {
  const char* a = Alphabet(form);
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  // One byte left over gives two characters and two give three: "M" becomes "TQ" and "Ma" becomes
  // "TWE", filled up to four with "=" in the padded forms.
  size_t rest = raw.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(raw[i]) << 16;
    if (rest == 2) v |= uint8_t(raw[i + 1]) << 8;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (rest == 2) out += a[(v >> 6) & 63];
    if (Padded(form)) out.append(3 - rest, '=');
  }
  return out;
}

errors::Result<std::string> Base64Decode(std::string_view text, B64 form) {
  auto bad = [] { return errors::Fail(errors::New("illegal base64 data")); };
  if (Padded(form)) {
    if (text.size() % 4 != 0) return bad();
    if (text.ends_with("=="))
      text.remove_suffix(2);
    else if (text.ends_with("="))
      text.remove_suffix(1);
  }
  // A single leftover character carries 6 bits, too few for a byte. In the unpadded forms "=" was
  // not stripped and fails in the table lookup.
  if (text.size() % 4 == 1) return bad();
  std::array<int, 256> rev;
  rev.fill(-1);
  const char* a = Alphabet(form);
  for (int i = 0; i < 64; i++) rev[uint8_t(a[i])] = i;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = rev[uint8_t(c)];
    if (v < 0) return bad();
    // Old bits fall off the top of the unsigned accumulator; only the lowest `bits` are still
    // needed.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Unused low bits must be zero, so "TQ==" decodes to "M" while "TR==" is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad();
  return out;
}

std::string Base32Encode(std::string_view raw) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : raw) {
    acc = (acc << 8) | uint8_t(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += a[(acc >> bits) & 31];
    }
  }
  // The last bits are filled with zeros on the right: "f" leaves 110, which becomes 11000, giving
  // "MY".
  if (bits > 0) out += a[(acc << (5 - bits)) & 31];
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

errors::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return errors::Fail(errors::New("secure random source failed"));
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
