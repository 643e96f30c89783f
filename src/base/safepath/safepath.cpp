/*
 * Performs file operations on relative paths, confined to a directory that is held open as a
 * descriptor. Operations validate the path as text, then resolve it against that descriptor, with
 * openat2 where the kernel has it and otherwise one component at a time in WalkOpen. Those that
 * act on a directory entry open its parent through OpenParent and use the last name in an *at call
 * that does not follow a link of that name. MkdirAll does its own walk. The full path from Join
 * serves error texts and file names, not resolution. The functions ending in Beneath open a root
 * for a single call.
 */
#include "base/safepath/safepath.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

#include "base/safepath/internal.h"
#include "base/strfmt/strfmt.h"

namespace safepath {

namespace {

// Links followed in one resolution before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

// Owns one descriptor and closes it on destruction; -1 means none. A move empties the source, so a
// descriptor is closed once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

errors::Error Unsafe(std::string_view rel, std::string reason) {
  // A refused path may be megabytes long: the error keeps its start.
  constexpr size_t kShown = 256;
  std::string shown(rel.substr(0, kShown));
  if (rel.size() > kShown) shown += "...";
  std::string text = strfmt::Sprintf("unsafe path %s: %s", strfmt::Quote(shown), reason);
  return errors::Typed(UnsafePath{std::move(shown), std::move(reason)}, std::move(text));
}

// A refusal met while resolving: names the operation and the full path like an OS error.
errors::Error UnsafeAt(std::string_view op, const std::string& full, std::string_view rel, std::string reason) {
  std::string text = strfmt::Sprintf("%s %s: %s", op, full, reason);
  return errors::Typed(UnsafePath{std::string(rel), std::move(reason)}, std::move(text));
}

constexpr const char* kThroughLink = "refusing to follow a symbolic link inside the tree";
constexpr const char* kOutside = "path leads outside the tree";

std::atomic<bool> g_force_fallback{false};

// Tries a real call instead of checking a version: whatever the failure, be it a missing call or
// one blocked by a filter, the answer is no and the component walk is used.
int ProbeOpenat2() {
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof(how));
  if (fd < 0) return 0;
  ::close(static_cast<int>(fd));
  return 1;
}

bool UseOpenat2() {
  static const bool have = ProbeOpenat2() != 0;
  return have && !g_force_fallback.load();
}

// Keeps empty pieces: "a//b" gives "a", "", "b", and "a/" gives "a", "". For a link text with a
// trailing slash, the last empty piece makes WalkOpen open "a" as a directory first.
std::vector<std::string> Split(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// False also when the lookup fails, so callers then report the open's own error. They save errno
// first, since fstatat overwrites it.
bool IsLinkAt(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

errors::Result<std::string> ReadlinkAt(int dirfd, const std::string& name, const std::string& full) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return errors::Fail(io::MakeOsError("readlink", full, errno));
    // readlinkat cuts long text without saying so. A result that fills the buffer may be cut, so
    // 256 of 256 bytes leads to a retry with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The component walk: each step opened with O_NOFOLLOW beneath the previous one. With
// `follow`, a link met on the way is read and its text spliced into the remaining
// components; ".." pops back to the directory actually walked, and never above the root.
errors::Result<UniqueFd> WalkOpen(int rootfd, const std::string& full, std::string_view rel, int flags, mode_t mode,
                                  bool follow, std::string_view op) {
  // Each directory stays open while the walk is below it, so ".." needs no lookup that a
  // concurrent rename could redirect.
  std::vector<UniqueFd> stack;  // directories below the root, innermost last
  auto top = [&] { return stack.empty() ? rootfd : stack.back().get(); };
  std::deque<std::string> comps;
  for (auto& c : Split(rel)) comps.push_back(std::move(c));
  int links = 0;

  auto splice = [&](const std::string& name) -> errors::Result<void> {
    // The count spans the whole resolution, so two links that point at each other end with ELOOP
    // at the 41st step.
    if (++links > kMaxLinks) return errors::Fail(io::MakeOsError(std::string(op), full, ELOOP));
    auto text = TRY(ReadlinkAt(top(), name, full));
    if (text.empty()) return errors::Fail(io::MakeOsError(std::string(op), full, ENOENT));
    if ((text)[0] == '/') return errors::Fail(UnsafeAt(op, full, rel, kOutside));
    auto parts = Split(text);
    // With a/l/b and l holding ../c, the remaining "b" becomes "..", "c", "b": the walk leaves a
    // for the root and opens c/b.
    comps.insert(comps.begin(), parts.begin(), parts.end());
    return {};
  };

  while (!comps.empty()) {
    std::string name = std::move(comps.front());
    comps.pop_front();
    bool last = comps.empty();
    if (name.empty() || name == ".") {
      // As the last component, an empty name or "." still has to open something: the directory
      // reached so far.
      if (!last) continue;
      name = ".";
    } else if (name == "..") {
      if (stack.empty()) return errors::Fail(UnsafeAt(op, full, rel, kOutside));
      stack.pop_back();
      if (!last) continue;
      name = ".";
    }
    if (last) {
      int fd;
      do {
        fd = ::openat(top(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) return UniqueFd(fd);
      int e = errno;
      // O_NOFOLLOW reports a link as ELOOP, as ENOTDIR together with O_DIRECTORY, or as EEXIST
      // with O_CREAT and O_EXCL. Other files can cause the last two as well, hence the check of
      // the entry itself.
      if ((e == ELOOP || e == ENOTDIR || e == EEXIST) && IsLinkAt(top(), name)) {
        if (!follow) return errors::Fail(UnsafeAt(op, full, rel, kThroughLink));
        TRY(splice(name));
        continue;
      }
      return errors::Fail(io::MakeOsError(std::string(op), full, e));
    }
    // O_PATH asks for no read permission on directories that are merely passed through, and
    // O_NOFOLLOW leaves a link to be spliced in or refused below.
    int fd = ::openat(top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      stack.emplace_back(fd);
      continue;
    }
    int e = errno;
    if ((e == ENOTDIR || e == ELOOP) && IsLinkAt(top(), name)) {
      if (!follow) return errors::Fail(UnsafeAt(op, full, rel, kThroughLink));
      TRY(splice(name));
      continue;
    }
    return errors::Fail(io::MakeOsError(std::string(op), full, e));
  }
  // Only reached for an empty path, which validation refuses.
  return errors::Fail(io::MakeOsError(std::string(op), full, EINVAL));
}

// Resolves rel beneath rootfd by either route; both report an escape and, without follow, a link
// as UnsafePath. The callers pass a path that ValidateRelPath accepted, or the part of one before
// its last slash.
errors::Result<UniqueFd> Resolve(int rootfd, const std::string& full, std::string_view rel, int flags, mode_t mode,
                                 bool follow, std::string_view op) {
  if (!UseOpenat2()) return WalkOpen(rootfd, full, rel, flags, mode, follow, op);
  std::string r(rel);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (follow ? 0 : RESOLVE_NO_SYMLINKS);
  long fd;
  // EAGAIN means the kernel could not rule out an escape through ".." because something was
  // renamed or mounted meanwhile. It is retried until the sixteenth such answer; EINTR is retried
  // without limit.
  int tries = 0;
  do {
    fd = ::syscall(SYS_openat2, rootfd, r.c_str(), &how, sizeof(how));
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 16)));
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  int e = errno;
  if (e == EXDEV) return errors::Fail(UnsafeAt(op, full, rel, kOutside));
  if (e == ELOOP && !follow) return errors::Fail(UnsafeAt(op, full, rel, kThroughLink));
  return errors::Fail(io::MakeOsError(std::string(op), full, e));
}

// The directory holding `rel`'s last component, resolved without following links.
struct Parent {
  // Empty when the entry lies directly in the root; fd is then borrowed from the Root, which must
  // outlive this object.
  UniqueFd owned;
  int fd = -1;
  std::string base;
};

errors::Result<Parent> OpenParent(const Root& root, std::string_view rel, std::string_view op) {
  TRY(ValidateRelPath(rel));
  Parent p;
  // "a/b/c" opens a/b and leaves "c" as base. Validation has ruled out an empty or ".." base.
  size_t k = rel.rfind('/');
  if (k == std::string_view::npos) {
    p.fd = root.Fd();
    p.base = std::string(rel);
    return p;
  }
  auto fd = Resolve(root.Fd(), root.Join(rel), rel.substr(0, k), O_PATH | O_DIRECTORY, 0, false, op);
  if (!fd) return errors::Fail(fd.error());
  p.owned = std::move(*fd);
  p.fd = p.owned.get();
  p.base = std::string(rel.substr(k + 1));
  return p;
}

errors::Result<void> RemoveAllAt(int dirfd, const std::string& name, const std::string& full) {
  struct stat st {};
  // Not following links here means that a link to a directory counts as a plain entry: it is
  // unlinked and its target left alone.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return {};
    return errors::Fail(io::MakeOsError("lstat", full, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return {};
      return errors::Fail(io::MakeOsError("open", full, errno));
    }
    // On success the stream owns fd and closedir closes it; on failure fd still has to be closed
    // here.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int e = errno;
      ::close(fd);
      return errors::Fail(io::MakeOsError("opendir", full, e));
    }
    // The names are gathered before the first removal, since deleting entries while readdir runs
    // may change what it returns.
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const auto& n : names) {
      auto r = RemoveAllAt(::dirfd(d), n, full + "/" + n);
      if (!r) {
        ::closedir(d);
        return r;
      }
    }
    ::closedir(d);
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) {
      return errors::Fail(io::MakeOsError("remove", full, errno));
    }
    return {};
  }
  if (::unlinkat(dirfd, name.c_str(), 0) < 0 && errno != ENOENT) {
    return errors::Fail(io::MakeOsError("remove", full, errno));
  }
  return {};
}

}  // namespace

errors::Result<void> ValidateRelPath(std::string_view rel) {
  if (rel.empty()) return errors::Fail(Unsafe(rel, "empty path"));
  // The system resolves nothing longer, and the limit keeps hostile containers small.
  if (rel.size() >= PATH_MAX) {
    // PATH_MAX counts the closing NUL, so with Linux's 4096 the longest accepted path has 4095
    // bytes.
    return errors::Fail(Unsafe(rel, strfmt::Sprintf("path longer than %d bytes", PATH_MAX - 1)));
  }
  if (rel.find('\0') != std::string_view::npos) return errors::Fail(Unsafe(rel, "NUL byte in path"));
  if (rel.front() == '/') return errors::Fail(Unsafe(rel, "absolute path"));
  // No list of components: a hostile path is checked in one pass over its bytes.
  for (size_t start = 0; start <= rel.size();) {
    // The loop bound lets start equal the size, so "a/" yields a second, empty component and is
    // refused.
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view c = rel.substr(start, end - start);
    if (c.empty()) return errors::Fail(Unsafe(rel, "empty path component"));
    if (c == ".") return errors::Fail(Unsafe(rel, "\".\" path component"));
    if (c == "..") return errors::Fail(Unsafe(rel, "\"..\" path component"));
    if (c.size() > NAME_MAX) {
      return errors::Fail(Unsafe(rel, strfmt::Sprintf("path component longer than %d bytes", NAME_MAX)));
    }
    start = end + 1;
  }
  return {};
}

// Links in dir itself are followed; the confinement starts below it. O_PATH suffices, since the
// descriptor serves as the base of later *at calls.
errors::Result<Root> Root::Open(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(io::MakeOsError("open", dir, errno));
  return Root(fd, dir);
}

Root::Root(Root&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

Root& Root::operator=(Root&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Root::~Root() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Root::Join(std::string_view rel) const {
  if (path_.empty() || path_.back() == '/') return path_ + std::string(rel);
  return path_ + "/" + std::string(rel);
}

errors::Result<std::unique_ptr<io::File>> Root::OpenRead(std::string_view rel) const {
  TRY(ValidateRelPath(rel));
  std::string full = Join(rel);
  // Links that stay inside the tree are followed here; Open passes false instead and has them
  // refused.
  auto fd = TRY(Resolve(fd_, full, rel, O_RDONLY, 0, true, "open"));
  return std::make_unique<io::File>(fd.release(), full);
}

errors::Result<std::unique_ptr<io::File>> Root::Open(std::string_view rel, int flags, mode_t mode) const {
  TRY(ValidateRelPath(rel));
  std::string full = Join(rel);
  auto fd = TRY(Resolve(fd_, full, rel, flags, mode, false, "open"));
  return std::make_unique<io::File>(fd.release(), full);
}

// Walks down from the root, opening each component and creating it when absent; directories that
// exist keep their mode. A link is refused even if it leads to a directory.
errors::Result<void> Root::MkdirAll(std::string_view rel, mode_t mode) const {
  TRY(ValidateRelPath(rel));
  std::string full = Join(rel);
  UniqueFd cur;
  auto top = [&] { return cur.get() >= 0 ? cur.get() : fd_; };
  for (const auto& name : Split(rel)) {
    for (int attempt = 0;; ++attempt) {
      int fd = ::openat(top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        cur = UniqueFd(fd);
        break;
      }
      int e = errno;
      // Creating and reopening are separate steps, so another process may act in between. EEXIST
      // is fine, as the next open checks what is there; if the new directory vanishes twice, the
      // third ENOENT is reported.
      if (e == ENOENT && attempt < 2) {
        if (::mkdirat(top(), name.c_str(), mode) < 0 && errno != EEXIST) {
          return errors::Fail(io::MakeOsError("mkdir", full, errno));
        }
        continue;
      }
      if ((e == ENOTDIR || e == ELOOP) && IsLinkAt(top(), name)) {
        return errors::Fail(UnsafeAt("mkdir", full, rel, kThroughLink));
      }
      return errors::Fail(io::MakeOsError("mkdir", full, e));
    }
  }
  return {};
}

errors::Result<void> Root::MkdirParents(std::string_view rel, mode_t mode) const {
  TRY(ValidateRelPath(rel));
  size_t k = rel.rfind('/');
  if (k == std::string_view::npos) return {};
  return MkdirAll(rel.substr(0, k), mode);
}

errors::Result<void> Root::Symlink(std::string_view rel, std::string_view target) const {
  auto p = TRY(OpenParent(*this, rel, "symlink"));
  std::string t(target);
  // c_str() would end the text at a NUL and store a shorter link than asked. The target is
  // otherwise not checked here; resolution judges it when the link is met.
  if (t.find('\0') != std::string::npos) return errors::Fail(Unsafe(rel, "NUL byte in link text"));
  int r;
  do {
    r = ::symlinkat(t.c_str(), p.fd, p.base.c_str());
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errors::Fail(io::MakeOsError("symlink", Join(rel), errno));
  return {};
}

errors::Result<void> Root::Link(std::string_view rel, const io::File& file) const {
  auto p = TRY(OpenParent(*this, rel, "link"));
  // Through /proc: linking a descriptor directly (AT_EMPTY_PATH) needs a privilege, this
  // does not, and it still names the opened inode rather than a path that may have changed.
  const std::string opened = "/proc/self/fd/" + std::to_string(file.Fd());
  int r;
  do {
    // The /proc entry is itself a link; without AT_SYMLINK_FOLLOW linkat would try to link that
    // entry instead of the opened file.
    r = ::linkat(AT_FDCWD, opened.c_str(), p.fd, p.base.c_str(), AT_SYMLINK_FOLLOW);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errors::Fail(io::MakeOsError("link", Join(rel), errno));
  return {};
}

errors::Result<void> Root::Remove(std::string_view rel) const {
  auto p = TRY(OpenParent(*this, rel, "remove"));
  if (::unlinkat(p.fd, p.base.c_str(), 0) == 0) return {};
  int e = errno;
  // unlinkat without AT_REMOVEDIR refuses a directory, with EISDIR on Linux and EPERM by POSIX.
  // ENOTDIR from the second try shows it was no directory, so the first error is kept.
  if (e == EISDIR || e == EPERM) {
    if (::unlinkat(p.fd, p.base.c_str(), AT_REMOVEDIR) == 0) return {};
    // Report the directory's own failure (typically "directory not empty").
    if (errno != ENOTDIR) e = errno;
  }
  return errors::Fail(io::MakeOsError("remove", Join(rel), e));
}

errors::Result<void> Root::RemoveAll(std::string_view rel) const {
  auto p = OpenParent(*this, rel, "remove");
  if (!p) {
    // A parent that is missing holds nothing to remove.
    if (io::IsNotExist(p.error())) return {};
    return errors::Fail(p.error());
  }
  return RemoveAllAt(p->fd, p->base, Join(rel));
}

errors::Result<struct stat> Root::Lstat(std::string_view rel) const {
  auto p = TRY(OpenParent(*this, rel, "lstat"));
  struct stat st {};
  if (::fstatat(p.fd, p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    return errors::Fail(io::MakeOsError("lstat", Join(rel), errno));
  }
  return st;
}

errors::Result<std::string> Root::Readlink(std::string_view rel) const {
  auto p = TRY(OpenParent(*this, rel, "readlink"));
  return ReadlinkAt(p.fd, p.base, Join(rel));
}

// Both parents are opened before anything is moved, so a refused path on either side changes
// nothing. The roots may differ, but renameat fails with EXDEV across filesystems. The error
// record holds the source path, its text both.
errors::Result<void> Rename(const Root& from, std::string_view from_rel, const Root& to, std::string_view to_rel) {
  auto a = TRY(OpenParent(from, from_rel, "rename"));
  auto b = TRY(OpenParent(to, to_rel, "rename"));
  if (::renameat(a.fd, a.base.c_str(), b.fd, b.base.c_str()) < 0) {
    int e = errno;
    return errors::Fail(
        errors::Typed(io::OsError{"rename", from.Join(from_rel), e},
                      strfmt::Sprintf("rename %s %s: %s", from.Join(from_rel), to.Join(to_rel), io::ErrnoText(e))));
  }
  return {};
}

errors::Result<std::unique_ptr<io::File>> OpenBeneath(const std::string& root, std::string_view rel, int flags,
                                                      mode_t mode) {
  // The root is closed on return; the file holds a descriptor of its own and stays usable.
  auto r = TRY(Root::Open(root));
  return r.Open(rel, flags, mode);
}

errors::Result<std::unique_ptr<io::File>> OpenReadBeneath(const std::string& root, std::string_view rel) {
  auto r = TRY(Root::Open(root));
  return r.OpenRead(rel);
}

errors::Result<void> MkdirAllBeneath(const std::string& root, std::string_view rel, mode_t mode) {
  auto r = TRY(Root::Open(root));
  return r.MkdirAll(rel, mode);
}

errors::Result<void> SymlinkBeneath(const std::string& root, std::string_view rel, std::string_view target) {
  auto r = TRY(Root::Open(root));
  return r.Symlink(rel, target);
}

errors::Result<void> RemoveBeneath(const std::string& root, std::string_view rel) {
  auto r = TRY(Root::Open(root));
  return r.Remove(rel);
}

errors::Result<void> RemoveAllBeneath(const std::string& root, std::string_view rel) {
  auto r = TRY(Root::Open(root));
  return r.RemoveAll(rel);
}

errors::Result<void> RenameBeneath(const std::string& from_root, std::string_view from_rel, const std::string& to_root,
                                   std::string_view to_rel) {
  auto a = TRY(Root::Open(from_root));
  auto b = TRY(Root::Open(to_root));
  return Rename(a, from_rel, b, to_rel);
}

namespace internal {
// Probes afresh and ignores ForceFallback, so it tells what the kernel can do and not which route
// is in use.
bool HaveOpenat2() { return ProbeOpenat2() != 0; }
void ForceFallback(bool on) { g_force_fallback.store(on); }
}  // namespace internal

}  // namespace safepath
