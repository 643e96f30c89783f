/*
 * Turns bytes into text forms and back, hashes data, and reads and writes whole files. The
 * functions keep no state between calls and lean on one another in a few places: RandomToken
 * encodes through Base64Url, Sha256File through Hex, MaskQuery asks IsSecretKey, and ParseForm
 * decodes with UrlDecode. Failure takes three forms: the random functions abort, base64 decoding
 * and file access return an error Result, and UrlDecode passes malformed escapes through as they
 * are.
 */
#include "util.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace devservices {

std::string RandomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  // RAND_bytes only fails when the system's entropy source is broken; nothing can be served then.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) std::abort();
  // The default 32 bytes give 43 characters: ten groups of three become 40, and the two bytes left
  // over become 3.
  return Base64Url(raw, false);
}

std::string RandomUuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), b.size()) != 1) std::abort();
  // Sets the version and variant bits a version-4 UUID must carry, leaving 122 random bits. A b[6]
  // of 0xab becomes 0x4b, and a b[8] of 0xff becomes 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  // 32 hex digits, 4 hyphens and the terminating zero.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string Base64Url(std::string_view data, bool pad) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8. That is exact with
  // padding and slightly more than needed without.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte such as 0xff would otherwise be
    // sign-extended over the bits of its neighbours. "Man" packs to 0x4d616e, which splits into
    // 19, 22, 5, 46 and gives "TWFu".
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte needs two characters and two bytes need three, with the missing low bits
    // as zero. The single byte 0xff gives 63 and 48, so "_w", or "_w==" with padding.
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    if (rest == 2) out += kAlpha[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

errors::Result<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  // Old bits shift out of the top of acc harmlessly, because it is unsigned and no more than the
  // low 12 bits are still pending at any time.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-' || c == '+')
      v = 62;
    else if (c == '_' || c == '/')
      v = 63;
    else
      return errors::Fail(errors::New("illegal base64 character"));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // Emits a byte as soon as eight bits are pending. For "TWE" the count runs 6, 12 (emit 'M', 4
    // left), 10 (emit 'a', 2 left).
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Six bits remain only after 4n+1 characters, a length no encoder produces, since one character
  // cannot hold a byte. The 2 or 4 bits left after other lengths are filler and are dropped.
  if (bits >= 6) return errors::Fail(errors::New("truncated base64 text"));
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string Hex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // Reading as unsigned char keeps the index within 0 to 15; a negative char shifted right would
  // index before the table.
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Hashes in blocks of 1 MiB, so memory use does not grow with the file. The result is lower-case
// hex, unlike the raw digest of Sha256.
errors::Result<std::string> Sha256File(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errors::Fail(errors::New("cannot open " + path));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string buf(1 << 20, '\0');
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) EVP_DigestUpdate(md, buf.data(), n);
  // fread returns 0 both at the end and on an error, so the error flag decides, and it must be
  // read before fclose. Without it the hash of a partly read file would be returned as that of the
  // whole.
  bool bad = std::ferror(f);
  std::fclose(f);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  if (bad) return errors::Fail(errors::New("cannot read " + path));
  return Hex(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Converting to UTC is what makes the literal "GMT" below true. The epoch prints as "Thu, 01 Jan
  // 1970 00:00:00 GMT"; the day and month names follow the process locale.
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool SecretEqual(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because CRYPTO_memcmp reads a.size() bytes from both sides.
  // Different lengths therefore return at once; the constant time covers the contents.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsSecretKey(std::string_view key) {
  // The whole key must match, including case: "token" does, "Token" does not.
  for (std::string_view k : {"code", "access_token", "refresh_token", "token", "id_token", "code_verifier", "password",
                             "client_secret", "sessionToken", "identityToken"})
    if (key == k) return true;
  return false;
}

std::string MaskQuery(std::string_view query) {
  std::string out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // npos needs its own case: npos + 1 wraps to 0, so substr would return the whole query again
    // and the loop would not end.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = part.find('=');
    if (!out.empty()) out += '&';
    // A part without '=' has no value to hide and is copied whole, as are parts with other keys.
    if (eq != std::string_view::npos && IsSecretKey(part.substr(0, eq))) {
      out.append(part.substr(0, eq));
      out += "=***";
    } else {
      out.append(part);
    }
  }
  return out;
}

// Works one character at a time, so the '&' of an inserted entity is not escaped again. Both quote
// characters are covered, which lets the result stand inside a quoted attribute too.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UrlEncode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // isalnum is undefined for negative values, hence unsigned char. UTF-8 text is encoded byte by
  // byte: C3 A9 becomes "%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string UrlDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. A '%' without two hex digits after it is kept
      // as a plain character instead of being an error.
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Splitting comes before decoding, so an encoded separator stays part of the text: "a=1%262"
    // yields the value "1&2". Without '=' the whole part is the key and the value is empty.
    std::string key = UrlDecode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : UrlDecode(part.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail(errors::New("cannot open " + path));
  std::ostringstream ss;
  // For an empty file this sets the failbit on ss, not on in, so the result is an empty string and
  // no error.
  ss << in.rdbuf();
  if (in.bad()) return errors::Fail(errors::New("cannot read " + path));
  return ss.str();
}

errors::Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // Reads errno when called, so every failure path must reach it with errno still holding the
  // cause.
  auto fail = [](const std::string& what) { return errors::Fail(errors::New(what + ": " + std::strerror(errno))); };
  // The temporary file sits beside the target, which keeps the rename within one directory.
  std::string tmp = path + ".tmp";
  // The final mode from creation on: a secret is never readable by others, not even briefly.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail("cannot create " + tmp);
  // open also applies the umask to mode, while fchmod sets the bits exactly.
  bool ok = ::fchmod(fd, mode) == 0;  // a temporary file left by a crash keeps its old mode
  // write may take only part of the data, so the loop goes on from done. A return of 0 counts as
  // failure, which keeps the loop from spinning; empty data skips it and leaves an empty file.
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close and unlink may overwrite errno, so the cause is kept and put back before fail reads it.
  int err = errno;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = err;
    return fail("cannot write " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    return fail("cannot rename " + tmp);
  }
  // The rename itself survives a crash only once the directory is on disk.
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A path without a slash has an empty parent, meaning the current directory. The new file is
  // already in place here, so a failed directory sync is not reported.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace devservices
