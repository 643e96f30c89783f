#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <string>

#include "app/shell/shell.h"
#include "system/files/files.h"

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

bool IsOpenableURL(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = url.substr(colon + 1);
  // Anything after the scheme must be plain text: no control characters reach xdg-open.
  if (std::ranges::any_of(url, [](unsigned char c) { return c < 0x20 || c == 0x7F; })) return false;
  if (scheme == "mailto") return !rest.empty();
  if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
  return false;
}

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
  if (fd < 0) return errors::Fail(files::MakePathError("open", path, errno));
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    return errors::Fail(files::MakePathError("flock", path, e));
  }
  return true;  // the descriptor stays open: the lock lives as long as the process
}

}  // namespace shell
