// Small helpers shared by the services: random secrets, encodings, HTTP dates and masking.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace devservices {

// `bytes` bytes from the system's secure random source, URL-safe base64 without padding.
std::string RandomToken(size_t bytes = 32);
// A random version-4 UUID in its usual lower-case text form.
std::string RandomUuid();

std::string Base64Url(std::string_view data, bool pad);
// Accepts either alphabet, with or without padding; nothing on malformed input.
[[nodiscard]] errors::Result<std::string> Base64Decode(std::string_view text);

std::string Sha256(std::string_view data);  // raw digest
std::string Hex(std::string_view raw);
[[nodiscard]] errors::Result<std::string> Sha256File(const std::string& path);

// IMF-fixdate, the form of the "Date" header.
std::string HttpDate(std::chrono::system_clock::time_point t);
std::string Rfc3339(std::chrono::system_clock::time_point t);

// Constant-time comparison for secrets.
bool SecretEqual(std::string_view a, std::string_view b);

// "a=1&code=***": the query with the values of secret-bearing keys replaced.
std::string MaskQuery(std::string_view query);
// Whether a query or form key carries a secret (codes, tokens, passwords, verifiers).
bool IsSecretKey(std::string_view key);

std::string HtmlEscape(std::string_view s);
// Percent-encoding of a query value (RFC 3986 unreserved characters stay).
std::string UrlEncode(std::string_view s);
std::string UrlDecode(std::string_view s);  // '+' reads as a space, as in forms
// An application/x-www-form-urlencoded body; the first value of a repeated key wins.
std::map<std::string, std::string> ParseForm(std::string_view body);

[[nodiscard]] errors::Result<std::string> ReadFile(const std::string& path);
// Writes under a temporary name made with `mode`, fsyncs and renames (then syncs the directory):
// readers never see half a file, and after a crash the file is the old one or the new one.
[[nodiscard]] errors::Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                                                   unsigned mode = 0644);

}  // namespace devservices
