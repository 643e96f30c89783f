// Where the keys of the encrypted files come from: one device key derived from the machine's
// identity (the default), or, when ORLITH_LAUNCHER_ENABLE_KEYRING is set to anything, one
// random key per identifier kept in the desktop keyring (Secret Service).
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace keyring {

// Names a key in the keyring. Not secret: it appears in error texts.
struct Key {
  std::string id;
  const std::string& String() const { return id; }
};

// The identifiers of the three encrypted files, fixed at build time.
Key AccountKey();
Key StateKey();
Key NoteKey();

// The keyring item's service attribute; the identifier is its user attribute.
inline constexpr std::string_view kServiceName = "com.norvane.orlith-launcher";

// Keyring mode is on while the variable is present, even empty; decided on every call.
bool KeyringMode();

// The key for `key`. In keyring mode a missing item is created with 32 random bytes; a process
// asking for one identifier from several threads at once ends up with a single stored key.
[[nodiscard]] errors::Result<std::string> GetOrGenKey(const Key& key);

// The 32-byte application constant.
const std::string& AppConstant();
// SHA-256(constant ‖ trimmed content of `machineIdPath`); when the file cannot be read, a
// warning, an error report and the constant itself. GetOrGenKey computes it once per process
// from /etc/machine-id.
std::string DeriveDeviceKey(std::string_view constant, const std::string& machineIdPath);

}  // namespace keyring
