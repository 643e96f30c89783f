/*
 * Seals whole files into envelopes and opens them again. WriteFile fetches the key, seals in
 * memory and replaces the target through a temporary file; ReadFile loads the file under a size
 * cap, fetches the key and opens the envelope. On reading, the first byte decides: without the
 * marker the bytes are returned as they are, whatever the build.
 */
#include "system/crypto/crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/errors/format.h"
#include "base/io/files.h"
#include "system/build/build.h"
#include "system/crypto/encoding.h"

namespace crypto {
namespace {

// The files are small; a larger one is not ours.
constexpr off_t kMaxFileSize = 64 << 20;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key's length alone picks the AES variant, so any length other than 16, 24 or 32 bytes is an
// error; nothing is padded or cut to fit.
errors::Result<const EVP_CIPHER*> GcmFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return errors::Fail(errors::Errorf("crypto/aes: invalid key size %d", key.size()));
  }
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

errors::Error CipherFailure() { return errors::New("cipher: internal failure"); }

// "/x/y.dat" gives "/x", "/y.dat" gives "/", and a bare "y.dat" gives ".", so the result can be
// opened as a directory in each case.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// One write may take fewer bytes than offered, so the loop drops what was taken and offers the
// rest. An interrupted call took nothing and is simply repeated.
errors::Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(io::MakeOsError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

errors::Result<void> WriteAtomic(const std::string& path, std::string_view data, mode_t perm) {
  // For "/x/state.dat" the template is "/x/.state.dat.tmp-XXXXXX", and mkostemp fills in the X's
  // in place. It must share the target's directory because a rename cannot cross file systems.
  auto slash = path.rfind('/');
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                    path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errors::Fail(io::MakeOsError("open", path, errno));
  // Callers build the error before this runs, so errno still belongs to the failed step and not to
  // the close or unlink here.
  auto fail = [&](errors::Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errors::Fail(std::move(e));
  };
  // mkostemp creates the file as 0600; fchmod then sets exactly `perm`, which the umask does not
  // reduce.
  if (::fchmod(fd, perm) != 0) return fail(io::MakeOsError("chmod", path, errno));
  if (auto w = WriteAll(fd, data, path); !w) return fail(w.error());
  // The content on disk before the rename publishes it.
  if (auto s = io::SyncFile(fd, path); !s) return fail(s.error());
  // A failed close does not go through fail(): on Linux the descriptor is already released, and
  // closing it again could hit one that another thread has just opened.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return errors::Fail(io::MakeOsError("close", path, errno));
  }
  if (auto r = io::Rename(tmp, path); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // The rename is durable only once the directory entry is on disk.
  return io::SyncDir(DirOf(path));
}

errors::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(io::MakeOsError("open", path, errno));
  std::string out;
  struct stat st {};
  // Refuses an oversized file before reading any of it. The check in the loop below is still
  // needed for a file that grows meanwhile or whose reported size is too small.
  if (::fstat(fd, &st) == 0 && st.st_size > kMaxFileSize) {
    ::close(fd);
    return errors::Fail(errors::Errorf("read %s: file too large", path));
  }
  char buf[1 << 14];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return errors::Fail(io::MakeOsError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<off_t>(out.size()) > kMaxFileSize) {
      ::close(fd);
      return errors::Fail(errors::Errorf("read %s: file too large", path));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

const errors::Error& ErrAuthentication() {
  static const errors::Error err = errors::New("cipher: message authentication failed");
  return err;
}

errors::Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) {
  if (build::IsDev()) return std::string(plaintext);
  ASSIGN_OR_RETURN(const EVP_CIPHER* cipher, GcmFor(key));
  // A new nonce for each call: GCM breaks down when one key seals two messages under the same
  // nonce.
  ASSIGN_OR_RETURN(std::string nonce, RandomBytes(kNonceSize));

  // Ten bytes of plaintext give 1 + 12 + 10 + 16 = 39: the ciphertext starts at offset 13 and the
  // tag at 23.
  std::string out(1 + kNonceSize + plaintext.size() + kTagSize, '\0');
  out[0] = static_cast<char>(kMarker);
  out.replace(1, kNonceSize, nonce);
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  unsigned char* body = U(out) + 1 + kNonceSize;
  // No nonce length is set because 12 bytes is the GCM default in OpenSSL; another kNonceSize
  // would need that extra call here and in Decrypt. The tag exists only after the final step, so
  // it is fetched last.
  if (!c || EVP_EncryptInit_ex(c.get(), cipher, nullptr, U(key), U(nonce)) != 1 ||
      EVP_EncryptUpdate(c.get(), body, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plaintext.size()) != 1)
    return errors::Fail(CipherFailure());
  return out;
}

errors::Result<std::string> Decrypt(std::string_view data, std::string_view key) {
  // Comes before the key check, so plain data is returned even when the key has an unusable
  // length.
  if (data.empty() || static_cast<unsigned char>(data[0]) != kMarker) return std::string(data);
  ASSIGN_OR_RETURN(const EVP_CIPHER* cipher, GcmFor(key));
  data.remove_prefix(1);
  // Counting the marker, fewer than 13 bytes is "too short", 13 to 28 an authentication error, and
  // 29 a sealed empty text.
  if (data.size() < kNonceSize) return errors::Fail(errors::New("ciphertext too short"));
  std::string_view nonce = data.substr(0, kNonceSize), sealed = data.substr(kNonceSize);
  if (sealed.size() < kTagSize) return errors::Fail(ErrAuthentication());
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize), tag = sealed.substr(body.size());

  std::string out(body.size(), '\0');
  std::string tagCopy(tag);
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), cipher, nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(c.get(), U(out), &len, U(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tagCopy.data()) != 1)
    return errors::Fail(CipherFailure());
  // The final step compares the tag, which must be set by then. Until it succeeds `out` is
  // unverified, so a failure returns the error and drops the text.
  if (EVP_DecryptFinal_ex(c.get(), U(out) + len, &len) != 1) return errors::Fail(ErrAuthentication());
  return out;
}

std::string DatFile(const std::string& base) {
  std::string json = base + ".json";
  struct stat st {};
  if (::stat(json.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return json;
  return base + ".dat";
}

errors::Result<std::string> ReadFile(const std::string& path, const keyring::Key& key) {
  // Read before the key is fetched, so a missing file returns its own error and does not cause a
  // key to be generated.
  ASSIGN_OR_RETURN(std::string data, ReadWhole(path));
  auto k = keyring::GetOrGenKey(key);
  if (!k) return errors::Fail(errors::Errorf("could not get encryption key %q: %w", key.String(), k.error()));
  return Decrypt(data, *k);
}

errors::Result<void> WriteFile(const std::string& path, const keyring::Key& key, std::string_view plaintext,
                               mode_t perm) {
  // Key and envelope are finished before the disk is touched; a failure in either leaves the old
  // file as it was.
  auto k = keyring::GetOrGenKey(key);
  if (!k) return errors::Fail(errors::Errorf("could not get encryption key %q: %w", key.String(), k.error()));
  auto sealed = Encrypt(plaintext, *k);
  if (!sealed) return errors::Fail(errors::Errorf("could not encrypt data for %q: %w", path, sealed.error()));
  return WriteAtomic(path, *sealed, perm);
}

}  // namespace crypto
