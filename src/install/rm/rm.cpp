/*
 * Deletes directory trees through open directory descriptors instead of full paths, so that a link
 * put in place of a directory is not walked through. Dir and DirBeneath differ only in how they
 * reach the parent directory; both then call removeEntry, which lists the files, unlinks them one
 * by one with progress, and clears the remaining directories. All skips the listing and progress
 * and leaves the work to safepath. RelBeneath is the check on which DirBeneath and All rely before
 * they touch the disk.
 */
#include "install/rm/rm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/errors/format.h"
#include "base/io/io.h"
#include "base/logging/log.h"
#include "base/safepath/safepath.h"
#include "base/throttle/every.h"

namespace rm {

namespace {

namespace fs = std::filesystem;

// Owns one file descriptor, with -1 for none. Declaring the moves rules out copies, so a
// descriptor is closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to `o`, whose destructor closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership: the caller must close the descriptor or pass it to something that does.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// O_NOFOLLOW refuses a link only in the last component of a path, which is why the walks below
// open one component at a time.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

errors::Error osError(const char* op, const std::string& path, int e) { return io::MakeOsError(op, path, e); }

// The names in the directory open at `fd` (which it takes over), sorted.
errors::Result<std::vector<std::string>> readNames(Fd fd, const std::string& full) {
  return io::ReadDirNames(fd.release(), full);
}

// Appends the path (relative to the walk's start, prefixed by `rel`) of every entry under
// the directory open at `fd` that is not a directory, depth first, lexical within each
// directory. Links are entries, never descended into.
errors::Result<void> collect(int parent, const std::string& name, const std::string& rel, const std::string& full,
                             std::vector<std::string>& out) {
  Fd fd(::openat(parent, name.c_str(), kDirFlags));
  if (!fd) return errors::Fail(osError("open", full, errno));
  // Reading the names uses up `fd`, but the entries still have to be examined relative to this
  // directory, so a second descriptor stays open. One is held for each level of the recursion.
  const int dirfd = ::dup(fd.get());
  if (dirfd < 0) return errors::Fail(osError("dup", full, errno));
  Fd keep(dirfd);
  ASSIGN_OR_RETURN(auto names, readNames(std::move(fd), full));
  for (const auto& n : names) {
    struct stat st {};
    // Examines the link itself, not its target; a link to a directory therefore lands in `out`
    // like a file.
    if (::fstatat(keep.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errors::Fail(osError("lstat", full + "/" + n, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      // `rel` grows along with the walk: from "build/", the subdirectory "lib" is collected with
      // "build/lib/", and its file "x" is stored as "build/lib/x". An empty directory adds nothing
      // to `out`.
      TRY(collect(keep.get(), n, rel + n + "/", full + "/" + n, out));
    } else {
      out.push_back(rel + n);
    }
  }
  return {};
}

// unlink(2) of `rel` under the directory open at `base`, walking every directory on the way
// without following links.
errors::Result<void> unlinkBeneath(int base, const std::string& rel, const std::string& full) {
  Fd owned;
  int cur = base;
  size_t start = 0;
  // For "build/lib/x" the loop opens "build", then "lib" below it, and leaves `start` at 10, where
  // the last component "x" begins. A name without a slash skips the loop and is unlinked directly
  // in `base`.
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', start)) {
    const std::string comp = rel.substr(start, slash - start);
    Fd next(::openat(cur, comp.c_str(), kDirFlags));
    if (!next) return errors::Fail(osError("remove", full, errno));
    // The swap leaves the previous directory in `next`, which closes it at the end of the round,
    // so `cur` must be taken anew from `owned`.
    owned = std::move(next);
    cur = owned.get();
    start = slash + 1;
  }
  // Without AT_REMOVEDIR this removes files and links but fails on a directory.
  if (::unlinkat(cur, rel.c_str() + start, 0) != 0) return errors::Fail(osError("remove", full, errno));
  return {};
}

// Best effort: removes `name` under `parent` and whatever is left in it, never through a link.
void removeLeftovers(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    Fd fd(::openat(parent, name.c_str(), kDirFlags));
    if (!fd) return;
    Fd keep(::dup(fd.get()));
    if (!keep) return;
    // The contents go first, because AT_REMOVEDIR removes only an empty directory. Failures are
    // ignored, so a directory that cannot be emptied simply stays.
    if (auto names = readNames(std::move(fd), name)) {
      for (const auto& n : *names) removeLeftovers(keep.get(), n);
    }
    (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    return;
  }
  (void)::unlinkat(parent, name.c_str(), 0);
}

// The removal itself, for the entry `name` of the directory open at `parent`.
errors::Result<void> removeEntry(int parent, const std::string& name, const std::string& dir,
                                 const Progress& progress) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved at once, since later calls may change errno.
    const int e = errno;
    if (e == ENOENT) {
      logging::Debug("directory does not exist, nothing to delete", {{"dir", dir}});
      return {};
    }
    auto err = osError("lstat", dir, e);
    logging::Error("failed to walk directory", {{"dir", dir}, {"error", err}});
    return errors::Fail(err);
  }

  // Paths relative to `parent`, so that each deletion is resolved again from there.
  std::vector<std::string> files;
  if (S_ISDIR(st.st_mode)) {
    if (auto r = collect(parent, name, name + "/", dir, files); !r) {
      logging::Error("failed to walk directory", {{"dir", dir}, {"error", r.error()}});
      return r;
    }
  } else {
    // A plain file or a link: it is the only entry, and progress ends at 1 of 1.
    files.push_back(name);
  }
  const auto total = static_cast<int64_t>(files.size());
  logging::Debug("found files to delete", {{"total", total}});

  const std::string dirParent = fs::path(dir).parent_path().string();
  for (int64_t i = 0; i < total; ++i) {
    const std::string full = dirParent + "/" + files[static_cast<size_t>(i)];
    // Walks down from `parent` again for each file, so a directory replaced by a link since the
    // listing makes the deletion fail instead of leading elsewhere.
    if (auto r = unlinkBeneath(parent, files[static_cast<size_t>(i)], full); !r) {
      logging::Error("failed to delete file", {{"path", full}, {"error", r.error()}});
      return r;
    }
    if (progress) progress(i + 1, total);
  }

  logging::Debug("deleted all files, removing directory tree", {{"dir", dir}});
  // Clears the directories, which were not listed, and anything added since the listing. Its
  // failures are not reported: success means that the listed files are gone.
  removeLeftovers(parent, name);
  logging::Debug("directory deletion complete", {{"dir", dir}});
  return {};
}

// "/a/b/" → ("/a", "b").
std::pair<std::string, std::string> splitDir(const std::string& dir) {
  fs::path p = fs::path(dir).lexically_normal();
  // A trailing slash leaves an empty filename after normalization; one step up drops it. The root
  // is left alone and so yields an empty name, which Dir refuses.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return {p.parent_path().string(), p.filename().string()};
}

}  // namespace

errors::Result<void> Dir(const std::string& dir, const Progress& progress) {
  logging::Debug("scanning directory for files to delete", {{"dir", dir}});
  auto [parent, name] = splitDir(dir);
  // These names do not denote an entry of the parent that could be removed: "/" gives an empty
  // name, "../.." gives "..".
  if (name.empty() || name == "." || name == "..") return errors::Fail(errors::Errorf("refusing to remove %q", dir));
  // A bare name such as "build" has an empty parent and is taken from the working directory. Links
  // on the way to the parent are followed here; only `name` and what lies below it are guarded.
  Fd pfd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd) {
    const int e = errno;
    if (e == ENOENT) {
      logging::Debug("directory does not exist, nothing to delete", {{"dir", dir}});
      return {};
    }
    auto err = osError("open", parent, e);
    logging::Error("failed to walk directory", {{"dir", dir}, {"error", err}});
    return errors::Fail(err);
  }
  return removeEntry(pfd.get(), name, dir, progress);
}

errors::Result<void> DirBeneath(const std::string& root, const std::string& dir, const Progress& progress) {
  logging::Debug("scanning directory for files to delete", {{"dir", dir}});
  ASSIGN_OR_RETURN(auto rel, RelBeneath(root, dir));
  const auto slash = rel.rfind('/');
  // "a/b/c" splits into the parent "a/b" and the name "c"; a plain "c" has `root` itself as its
  // parent.
  const std::string parentRel = slash == std::string::npos ? "" : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  Fd pfd;
  if (parentRel.empty()) {
    pfd = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // errno still belongs to open: the temporary was left with -1 by the swap, so its destructor
    // made no call to close.
    if (!pfd && errno == ENOENT) {
      logging::Debug("directory does not exist, nothing to delete", {{"dir", dir}});
      return {};
    }
    if (!pfd) return errors::Fail(osError("open", root, errno));
  } else {
    auto f = safepath::OpenBeneath(root, parentRel, O_RDONLY | O_DIRECTORY, 0);
    if (!f) {
      if (io::IsNotExist(f.error())) {
        logging::Debug("directory does not exist, nothing to delete", {{"dir", dir}});
        return {};
      }
      logging::Error("failed to walk directory", {{"dir", dir}, {"error", f.error()}});
      return errors::Fail(f.error());
    }
    // Release hands the descriptor over, so from here `pfd` closes it.
    pfd = Fd((*f)->Release());
  }
  return removeEntry(pfd.get(), name, dir, progress);
}

errors::Result<void> All(const std::string& root, const std::string& path) {
  ASSIGN_OR_RETURN(auto rel, RelBeneath(root, path));
  auto r = safepath::RemoveAllBeneath(root, rel);
  if (!r && io::IsNotExist(r.error())) return {};
  return r;
}

errors::Result<std::string> RelBeneath(const std::string& root, const std::string& path) {
  // Works on the text alone and reads nothing from disk, so links are not noticed here; the
  // callers resolve the result without following them.
  const fs::path r = fs::path(root).lexically_normal();
  const fs::path p = fs::path(path).lexically_normal();
  auto refuse = [&] { return errors::Fail(errors::Errorf("path %q is not beneath %q", path, root)); };
  if (!r.is_absolute() || !p.is_absolute()) return refuse();
  const fs::path rel = p.lexically_relative(r);
  // With root "/s", the path "/s" gives "." and "/sx" gives "../sx"; both are refused. After
  // normalization a ".." can only stand at the front, so checking the first component is enough.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return refuse();
  // "/s/x/../a/b/" comes out as "a/b/" and loses its final slash, so that DirBeneath finds a name
  // after the last slash.
  std::string s = rel.generic_string();
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty() || s == ".") return refuse();
  return s;
}

Progress Reporter(const update::Listen& listen, update::EventInfo info) {
  // `last` lives in the callback without a lock, which suits removeEntry calling it from a single
  // loop. A copy of the callback carries its own `last`.
  return [&listen, info = std::move(info), last = 0.0](int64_t done, int64_t total) mutable {
    // A total of 0 counts as no progress, and `done` is capped at `total`. At 1 of 4 with Scale
    // 0.5 and Offset 0.5, the gate sees 0.125 and the event carries 0.625.
    double f = total > 0 ? static_cast<double>(std::min(done, total)) / static_cast<double>(total) : 0;
    if (info.Scale > 0) f *= info.Scale;
    if (!throttle::ProgressGate(&last, f)) return;
    listen.Event(update::Event{.Message = info.Message, .Progress = f + info.Offset});
  };
}

}  // namespace rm
