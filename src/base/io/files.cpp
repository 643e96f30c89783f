/*
 * File system helpers that report failures as errors carrying the operation and path. The tree
 * walks for removing, measuring and searching recurse over sorted entry names and use lstat, so a
 * symbolic link met on the way is handled as itself and not followed. WriteFile writes in place,
 * while WriteAtomic prepares a temporary file and renames it over the target. FreeSpace and
 * IsNoSpace deal with full disks, before and after the fact.
 */
#include "base/io/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/errors/format.h"
#include "base/logging/log.h"

namespace io {
namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Stops at one character so that the root "/" survives.
std::string TrimTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Entry names of a directory in lexical order.
errors::Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(MakeOsError("open", dir, errno));
  return ReadDirNames(fd, dir);
}

errors::Result<void> RemoveAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A path that is already gone counts as removed, also when it vanishes between the checks
    // here.
    if (errno == ENOENT) return {};
    return errors::Fail(MakeOsError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errors::Fail(MakeOsError("unlinkat", path, errno));
    return {};
  }
  // A failure below does not stop the removal. The first one is kept as the likely reason, and is
  // returned only if the directory itself cannot be removed.
  std::optional<errors::Error> first;
  auto names = ReadNames(path);
  if (!names) first = names.error();
  for (const auto& n : names.value_or(std::vector<std::string>{})) {
    auto r = RemoveAll(Join(path, n));
    if (!r && !first) first = r.error();
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    if (first) return errors::Fail(*first);
    return errors::Fail(MakeOsError("unlinkat", path, errno));
  }
  return {};
}

// Adds up the sizes of everything that is not a directory. What cannot be read counts as 0, so the
// total may be too low.
int64_t SizeBelow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<int64_t>(st.st_size);
  int64_t total = 0;
  if (auto names = ReadNames(path)) {
    for (const auto& n : *names) total += SizeBelow(Join(path, n));
  }
  return total;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  // The length check comes first, as the subtraction would wrap for a shorter string.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Depth first in name order, so the first match is the same on each run over the same tree. The
// suffix is compared with the whole path and may include directories, as in "bin/tool";
// directories themselves do not match.
std::optional<std::string> FindBelow(const std::string& path, const std::vector<std::string>& suffixes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) {
    for (const auto& s : suffixes)
      if (EndsWith(path, s)) return path;
    return std::nullopt;
  }
  auto names = ReadNames(path);
  if (!names) return std::nullopt;
  for (const auto& n : *names) {
    if (auto found = FindBelow(Join(path, n), suffixes)) return found;
  }
  return std::nullopt;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Afterwards the directory exists and is empty, even if it was missing before.
errors::Result<void> EmptyDir(const std::string& path) {
  if (auto r = RemoveAll(path); !r) return errors::Fail(errors::Errorf("failed to remove directory: %w", r.error()));
  return MkdirAll(path);
}

int64_t DirSize(const std::string& path) {
  logging::Debug("calculating directory size", {{"path", path}});
  int64_t size = SizeBelow(path);
  logging::Debug("directory size calculated", {{"path", path}, {"size", size}});
  return size;
}

// Truncates first, so a reader or a crash may see a partial file. The mode applies only when the
// file is created, and is reduced by the umask.
errors::Result<void> WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return errors::Fail(MakeOsError("open", path, errno));
  // Holds the first failure, so the descriptor is still closed and a later error does not hide the
  // cause.
  std::optional<errors::Error> err;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = MakeOsError("write", path, errno);
      break;
    }
    // One write may take only part of the data; the next starts where it stopped.
    done += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = MakeOsError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = MakeOsError("close", path, errno);
  if (err) return errors::Fail(*err);
  return {};
}

// Readers see either the old content or the new, never a mixture. An error from the last step, the
// directory sync, comes when the new file is already in place.
errors::Result<void> WriteAtomic(const std::string& path, std::string_view data, mode_t perm) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // The temporary file sits beside the target because rename works only within one file system.
  // For "data/x.json" the pattern is "data/.x.json.tmp-XXXXXX", and mkostemp writes the real name
  // over the X's.
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                    path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errors::Fail(MakeOsError("open", path, errno));
  // The error argument is built before this body runs, so close and unlink cannot disturb the
  // errno it records.
  auto fail = [&](errors::Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errors::Fail(std::move(e));
  };
  // mkostemp creates the file with mode 0600; fchmod sets the exact mode regardless of the umask.
  if (::fchmod(fd, perm) != 0) return fail(MakeOsError("chmod", path, errno));
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(MakeOsError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  // The content must reach the disk before the rename, or a crash could leave the target name on
  // an incomplete file.
  if (auto s = SyncFile(fd, path); !s) return fail(s.error());
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return errors::Fail(MakeOsError("close", path, errno));
  }
  if (auto r = Rename(tmp, path); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  return SyncDir(dir);
}

// The comparison is exact and the computed digest is in lower case, so expectedHex must be too.
errors::Result<void> VerifySHA256(const std::string& path, std::string_view expectedHex) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errors::Fail(errors::Errorf("error opening file for hashing: %w", MakeOsError("open", path, errno)));
  // Closes the descriptor on each return below.
  FdCloser closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return errors::Fail(errors::Errorf("error hashing file: %w", errors::New("sha256 unavailable")));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Errorf("error hashing file: %w", MakeOsError("read", path, errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string got;
  for (unsigned int i = 0; i < len; i++) {
    // High half first: the byte 0xa3 becomes "a3".
    got += hex[digest[i] >> 4];
    got += hex[digest[i] & 15];
  }
  if (got != expectedHex)
    return errors::Fail(errors::Errorf("checksum mismatch: expected %s, got %s", expectedHex, got));
  return {};
}

errors::Result<void> MakeExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return errors::Fail(errors::Errorf("failed to stat binary: %w", MakeOsError("stat", path, errno)));
  // Masks off the file type, keeps the other mode bits and adds execute for all: 0644 becomes
  // 0755.
  if (::chmod(path.c_str(), (st.st_mode & 07777) | 0111) != 0)
    return errors::Fail(errors::Errorf("failed to make binary executable: %w", MakeOsError("chmod", path, errno)));
  return {};
}

std::optional<std::string> FindExecutable(const std::string& root, const std::vector<std::string>& suffixes) {
  return FindBelow(TrimTrailingSlashes(root), suffixes);
}

errors::Result<Space> FreeSpace(const std::string& path) {
  std::string p = TrimTrailingSlashes(path.empty() ? std::string(".") : path);
  struct stat st {};
  // A directory about to be made counts on the file system of the parent that will hold it.
  while (::stat(p.c_str(), &st) != 0) {
    const int e = errno;
    const auto slash = p.rfind('/');
    // Only a missing component sends the search upwards. If "/data" exists, "/data/new/x" is
    // measured there; other failures, such as denied access, are returned with the path first
    // asked for.
    if ((e != ENOENT && e != ENOTDIR) || slash == std::string::npos)
      return errors::Fail(MakeOsError("statfs", path, e));
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return errors::Fail(MakeOsError("statfs", path, errno));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  Space space{.available = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize), .mountPoint = {}};

  // Resolves links and relative parts, so that cutting at a slash gives the true parent. If that
  // fails, p is used as it stands.
  char* real = ::realpath(p.c_str(), nullptr);
  std::string mount = real != nullptr ? real : p;
  std::free(real);
  // Up while the parent is on the same device: the last one that is, is where it is mounted.
  while (mount != "/") {
    const auto slash = mount.rfind('/');
    const std::string parent = slash == 0 || slash == std::string::npos ? "/" : mount.substr(0, slash);
    struct stat ps {};
    // st still describes the directory found above. A change of device means the parent lies on
    // another file system.
    if (::stat(parent.c_str(), &ps) != 0 || ps.st_dev != st.st_dev) break;
    mount = parent;
  }
  space.mountPoint = mount;
  return space;
}

// Checks each OsError in the chain, not just the outermost, and counts an exhausted quota as a
// full disk.
bool IsNoSpace(const errors::Error& err) {
  std::optional<errors::Error> cur = err;
  while (cur) {
    if (const auto* os = cur->Payload<OsError>(); os && (os->code == ENOSPC || os->code == EDQUOT)) return true;
    cur = cur->Unwrap();
  }
  return false;
}

}  // namespace io
