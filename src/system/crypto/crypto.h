// The small encrypted files (account, per-channel state, self-update note): their names on
// disk, their envelope, and whole-file read and write.
//
// Envelope: 0x45 ('E') ‖ 12-byte nonce ‖ AES-256-GCM ciphertext ‖ 16-byte tag, no additional
// data. Anything whose first byte is not 0x45 is plain data (JSON never starts with 'E').
// Development builds write plain data and read both forms.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "system/keyring/keyring.h"

namespace crypto {

inline constexpr unsigned char kMarker = 0x45;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// The one error of a wrong key or altered bytes.
const errors::Error& ErrAuthentication();  // "cipher: message authentication failed"

[[nodiscard]] errors::Result<std::string> Encrypt(std::string_view plaintext, std::string_view key);
[[nodiscard]] errors::Result<std::string> Decrypt(std::string_view data, std::string_view key);

// base + ".json" when such an entry exists and is not a directory, otherwise base + ".dat".
std::string DatFile(const std::string& base);

// Reads and decrypts the whole file. A missing file gives the not-found OsError unchanged
// (io::IsNotExist).
[[nodiscard]] errors::Result<std::string> ReadFile(const std::string& path, const keyring::Key& key);
// Encrypts and replaces the file atomically: a temporary file in the same directory, written
// and flushed, renamed over the old one, and the directory flushed; a crash leaves either the
// old or the new file. The files hold credentials, hence owner-only by default.
[[nodiscard]] errors::Result<void> WriteFile(const std::string& path, const keyring::Key& key,
                                             std::string_view plaintext, mode_t perm = 0600);

}  // namespace crypto
