#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>

#include "app/shell/shell.h"
#include "base/io/io.h"

namespace shell {

const Asset* Resolve(std::span<const Asset> assets, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  auto find = [&](std::string_view p) -> const Asset* {
    for (const auto& a : assets) {
      if (a.path == p) return &a;
    }
    return nullptr;
  };
  if (const Asset* a = find(path)) return a;
  if (path.starts_with("/assets/")) return nullptr;
  return find("/index.html");
}

namespace {

bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(unsigned char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Characters that never reach the system browser, wherever they stand: whitespace and
// control characters end or split an argument in the programs xdg-open hands it to, quotes
// and backticks open shell quoting there, and a backslash reads as "/" to some parsers.
bool Forbidden(unsigned char c) { return c <= ' ' || c == 0x7F || c == '"' || c == '\'' || c == '`' || c == '\\'; }

// The path, query or fragment re-serialised: RFC 3986 characters as they are, complete
// percent escapes kept, other printable bytes (non-ASCII, "<", "{" ...) percent-encoded.
// `extra` are the delimiters this part may hold besides pchar.
std::optional<std::string> Part(std::string_view s, std::string_view extra) {
  static constexpr std::string_view kSubDelims = "!$&()*+,;=";
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    const unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      out.append(s.substr(i, 3));
      i += 2;
    } else if (IsUnreserved(c) || kSubDelims.find(c) != std::string_view::npos || c == ':' || c == '@' ||
               extra.find(c) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A host name (letters, digits, hyphens, dots), an IPv4 address or a bracketed IPv6
// address; lower-cased.
std::optional<std::string> Host(std::string_view h) {
  if (h.empty() || h.size() > 253) return std::nullopt;
  if (h.front() == '[') {
    if (h.size() < 4 || h.back() != ']') return std::nullopt;
    for (unsigned char c : h.substr(1, h.size() - 2)) {
      if (!IsHex(c) && c != ':' && c != '.') return std::nullopt;
    }
    return Lower(h);
  }
  size_t label = 0;
  for (size_t i = 0; i <= h.size(); i++) {
    if (i == h.size() || h[i] == '.') {
      const size_t len = i - label;
      if (len == 0 || len > 63 || h[label] == '-' || h[i - 1] == '-') return std::nullopt;
      label = i + 1;
      continue;
    }
    const unsigned char c = h[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '-') return std::nullopt;
  }
  return Lower(h);
}

std::optional<std::string> WebURL(std::string_view scheme, std::string_view rest) {
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = rest.substr(end);
  // Credentials in a link the launcher opens are never meant: "https://good@evil" only misleads.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view hostPart = authority, port;
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    hostPart = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, IsDigit)) return std::nullopt;
    if (int n = std::stoi(std::string(port)); n < 1 || n > 65535) return std::nullopt;
  }
  auto host = Host(hostPart);
  if (!host) return std::nullopt;

  std::string_view path = tail, query, fragment;
  bool hasQuery = false, hasFragment = false;
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) {
    fragment = tail.substr(hash + 1);
    path = tail.substr(0, hash);
    hasFragment = true;
  }
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
    hasQuery = true;
  }
  auto p = Part(path, "/");
  auto qs = Part(query, "/?");
  auto fr = Part(fragment, "/?");
  if (!p || !qs || !fr) return std::nullopt;

  std::string out = std::string(scheme) + "://" + *host;
  if (!port.empty()) out += ":" + std::string(port);
  out += *p;
  if (hasQuery) out += "?" + *qs;
  if (hasFragment) out += "#" + *fr;
  return out;
}

// mailto: one or more addresses, then at most a subject and a body. Anything else a mail
// program may honour ("attach", "cc", "bcc" ...) is refused: a link must not attach a
// file or add a recipient behind the player's back.
std::optional<std::string> MailURL(std::string_view rest) {
  const size_t q = rest.find('?');
  std::string_view to = rest.substr(0, q);
  if (to.empty()) return std::nullopt;
  size_t start = 0;
  for (size_t i = 0; i <= to.size(); i++) {
    if (i < to.size() && to[i] != ',') continue;
    std::string_view addr = to.substr(start, i - start);
    start = i + 1;
    const size_t at = addr.find('@');
    if (at == std::string_view::npos || at == 0 || addr.find('@', at + 1) != std::string_view::npos)
      return std::nullopt;
    for (unsigned char c : addr.substr(0, at)) {
      if (!IsUnreserved(c) && c != '+') return std::nullopt;
    }
    if (!Host(addr.substr(at + 1))) return std::nullopt;
  }
  std::string out = "mailto:" + std::string(to);
  if (q == std::string_view::npos) return out;

  std::string_view fields = rest.substr(q + 1);
  bool seenSubject = false, seenBody = false;
  char sep = '?';
  for (size_t pos = 0; pos <= fields.size();) {
    size_t amp = std::min(fields.find('&', pos), fields.size());
    std::string_view field = fields.substr(pos, amp - pos);
    pos = amp + 1;
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string name = Lower(field.substr(0, eq));
    bool& seen = name == "subject" ? seenSubject : seenBody;
    if ((name != "subject" && name != "body") || seen) return std::nullopt;
    seen = true;
    // "&" and "=" inside a value are percent-encoded; a raw one would start a field.
    auto value = Part(field.substr(eq + 1), "/?");
    if (!value || value->find_first_of("&=") != std::string::npos) return std::nullopt;
    out += sep + name + "=" + *value;
    sep = '&';
    if (amp == fields.size()) break;
  }
  return out;
}

}  // namespace

std::optional<std::string> OpenableURL(std::string_view url) {
  if (std::ranges::any_of(url, [](unsigned char c) { return Forbidden(c); })) return std::nullopt;
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = Lower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") return WebURL(scheme, rest);
  if (scheme == "mailto") return MailURL(rest);
  return std::nullopt;
}

bool IsOpenableURL(std::string_view url) { return OpenableURL(url).has_value(); }

std::string LockName(std::string_view programName, std::string_view instanceId) {
  std::string id;
  for (char c : instanceId) {
    if (std::isalnum(static_cast<unsigned char>(c))) id += c;
  }
  return std::string(programName) + ".i" + id;
}

errors::Result<bool> LockFile(const std::string& path) {
  // Close-on-exec: the game and the other programs started later must not keep the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Fail(io::MakeOsError("open", path, errno));
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    return errors::Fail(io::MakeOsError("flock", path, e));
  }
  return true;  // the descriptor stays open: the lock lives as long as the process
}

}  // namespace shell
