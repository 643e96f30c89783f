/*
 * Supplies the keys that encrypt the launcher's files, from one of two sources. By default
 * GetOrGenKey returns a single device key for every identifier, hashed from a built-in constant
 * and the machine id. With the keyring enabled, each identifier has a random key of its own in the
 * secret service, stored as base64 text and created on first request. The sources give different
 * keys, so a file sealed under one cannot be opened under the other.
 */
#include "system/keyring/keyring.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/errors/format.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "buildconfig.h"

namespace keyring {
namespace {

// The service and username attributes together identify an item. Renaming either would leave the
// stored keys unfound, and new ones would be generated in their place.
const SecretSchema* Schema() {
  // Items are matched by their attributes alone, so the schema name may change freely.
  static const SecretSchema schema = {"com.norvane.orlith-launcher.Key",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes over the GError and frees it, so the caller must not touch it afterwards. A null error
// still gives a general message.
errors::Error FromGError(GError* err) {
  errors::Error e = errors::New(err && err->message ? err->message : "secret service failure");
  if (err) g_error_free(err);
  return e;
}

std::string EncodeBase64(std::string_view raw) {
  // 32 bytes need 4 * 11 = 44 characters. EVP_EncodeBlock also writes a zero byte after them,
  // which lands on the string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard alphabet with "=" padding, strictly: anything else is an error.
errors::Result<std::string> DecodeBase64(std::string_view text) {
  auto bad = [] { return errors::Fail(errors::New("illegal base64 data")); };
  if (text.size() % 4 != 0) return bad();
  // Only the last `pad` places may hold "=". In "AA=A" pad is 1 but the "=" stands one place
  // earlier, so the loop refuses it.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=' && i >= text.size() - pad)
      v = 0;
    else
      return bad();
    acc = (acc << 6) | static_cast<uint32_t>(v);
    // Four characters make 24 bits, written as three bytes. Padding counts as zero bits and its
    // bytes are cut off after the loop: "TQ==" first gives 4D 00 00, then just 4D.
    if (i % 4 == 3) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
    }
  }
  out.resize(out.size() - pad);
  return out;
}

// Get: nothing (and no error) when the item does not exist.
errors::Result<std::optional<std::string>> Lookup(const Key& key) {
  if (!KeyringMode()) return std::optional<std::string>();
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(Schema(), nullptr, &err, "service", std::string(kServiceName).c_str(),
                                              "username", key.id.c_str(), nullptr);
  // A null secret means either no item or a failure, and only `err` tells them apart. The order
  // matters: a failure taken for a missing item would make GetOrGenKey store a new key over the
  // old one.
  if (err) return errors::Fail(FromGError(err));
  if (!secret) return std::optional<std::string>();
  // Copied because the buffer belongs to libsecret and must go back through its own free function.
  std::string text(secret);
  secret_password_free(secret);
  auto raw = TRY(DecodeBase64(text));
  return std::optional<std::string>(std::move(raw));
}

errors::Result<void> Store(const Key& key, std::string_view raw) {
  if (!KeyringMode()) return {};
  // The label is only for display in keyring managers; lookups go by the attributes, and storing
  // under the same attributes replaces the item.
  std::string label = "Orlith Launcher key " + key.id;
  std::string text = EncodeBase64(raw);
  GError* err = nullptr;
  gboolean ok =
      secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &err,
                                 "service", std::string(kServiceName).c_str(), "username", key.id.c_str(), nullptr);
  if (err) return errors::Fail(FromGError(err));
  if (!ok) return errors::Fail(errors::New("secret service refused the item"));
  return {};
}

const std::string& DeviceKey() {
  static std::once_flag once;
  static std::string key;
  // Derived once per process, so a machine id that changes while the launcher runs has no effect
  // until the next start.
  std::call_once(once, [] { key = DeriveDeviceKey(AppConstant(), "/etc/machine-id"); });
  return key;
}

}  // namespace

Key AccountKey() { return Key{buildconfig::kAccountKeyId}; }
Key StateKey() { return Key{buildconfig::kStateKeyId}; }
Key NoteKey() { return Key{buildconfig::kNoteKeyId}; }

// Presence alone counts: a value of "0" or an empty one also turns the keyring on.
bool KeyringMode() { return std::getenv("ORLITH_LAUNCHER_ENABLE_KEYRING") != nullptr; }

const std::string& AppConstant() {
  static const std::string constant = [] {
    std::string hex = buildconfig::kAppConstantHex, out;
    // Each pair of hex digits becomes one byte, so "4f2a" gives 4F 2A; a last odd digit is
    // ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }();
  return constant;
}

// Gives the SHA-256 digest of the constant followed by the trimmed machine id, 32 bytes. If the id
// cannot be read, the failure is logged and reported and the constant itself is returned,
// unhashed. Files already sealed depend on this exact recipe: another order or trimming gives
// another key.
std::string DeriveDeviceKey(std::string_view constant, const std::string& machineIdPath) {
  std::string id;
  int fd = ::open(machineIdPath.c_str(), O_RDONLY | O_CLOEXEC);
  int failure = fd < 0 ? errno : 0;
  const char* op = "open";
  // The size is tested before each read of up to 256 bytes, so the id stops growing at 4351 bytes
  // at most. After a failed open the body never runs.
  for (char buf[256]; fd >= 0 && id.size() < 4096;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno, op = "read";
    if (n <= 0) break;
    id.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  if (failure != 0) {
    std::string reason = std::strerror(failure);
    // Lowers the first letter so that the message reads "open /etc/machine-id: no such file or
    // directory".
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    errors::Error err = errors::New(std::string(op) + " " + machineIdPath + ": " + reason);
    logging::Warn("error reading /etc/machine-id", {{"error", err}});
    report::Capture(err);
    return std::string(constant);
  }
  // Strips the surrounding white space, so a final newline in the file does not alter the key. A
  // blank file leaves an empty id, and the constant alone is hashed.
  const char* ws = " \t\r\n\v\f";
  size_t b = id.find_first_not_of(ws), e = id.find_last_not_of(ws);
  id = b == std::string::npos ? std::string() : id.substr(b, e - b + 1);
  std::string input = std::string(constant) + id;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

errors::Result<std::string> GetOrGenKey(const Key& key) {
  // Without the keyring the identifier plays no part, and no lock is needed beyond the one-time
  // derivation.
  if (!KeyringMode()) return DeviceKey();
  // Get-then-create is one step per process, so two first requests for an identifier cannot
  // store two different keys. Other processes are kept out by the launcher's single-instance lock.
  static std::mutex genMu;
  std::lock_guard lk(genMu);
  auto found = Lookup(key);
  if (!found) return errors::Fail(errors::Errorf("failed to retrieve key '%s': %w", key.String(), found.error()));
  if (*found) return std::move(**found);
  // 32 bytes select AES-256 when the key reaches the file encryption.
  std::string raw(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
    return errors::Fail(errors::Errorf("failed to generate key: %w", errors::New("random source failed")));
  // The new key is returned only once it is stored. Otherwise a file could be sealed with a key
  // that is gone when the process ends.
  if (auto st = Store(key, raw); !st)
    return errors::Fail(errors::Errorf("failed to save key '%s': %w", key.String(), st.error()));
  return raw;
}

}  // namespace keyring
