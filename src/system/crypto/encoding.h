// Small encodings and primitives shared by the sign-in code: base64 and base32 forms,
// SHA-256, secure random bytes and a constant-time comparison.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace crypto {

enum class B64 { Std, StdNoPad, Url, UrlNoPad };
std::string Base64Encode(std::string_view raw, B64 form);
// Strict: wrong alphabet, wrong padding or trailing bits fail.
[[nodiscard]] errors::Result<std::string> Base64Decode(std::string_view text, B64 form);
// RFC 4648 base32 (A–Z, 2–7) without padding.
std::string Base32Encode(std::string_view raw);

std::string Sha256(std::string_view data);
[[nodiscard]] errors::Result<std::string> RandomBytes(size_t n);
// Equal length and content, in time that depends only on the length.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace crypto
