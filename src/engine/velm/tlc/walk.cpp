/*
 * Builds a Container from a directory on disk, from a zip archive's entries or from one regular
 * file. WalkAny chooses among the three; a directory goes to DirWalker, which recurses depth first
 * and appends to the container it was given. Both the directory and the zip walk keep a running
 * total that becomes the next file's offset, so listing order decides the offsets and the final
 * total becomes the container's size. Directory walks sort names to fix that order, while zip
 * walks keep the archive's own.
 */
#include "engine/velm/tlc/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>

#include "base/io/filemode.h"
#include "base/strfmt/strfmt.h"

namespace tlc {

namespace {

bool IsPermission(int e) { return e == EACCES || e == EPERM; }

// Compares ASCII letters without regard to case, so "a.ZIP" matches, as does a path that is just
// ".zip".
bool HasZipSuffix(std::string_view p) {
  if (p.size() < 4) return false;
  std::string_view s = p.substr(p.size() - 4);
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return s[0] == '.' && lower(s[1]) == 'z' && lower(s[2]) == 'i' && lower(s[3]) == 'p';
}

errors::Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errors::Fail(io::MakeOsError("readlink", path, errno));
    // readlink cuts long text without an error, so a result that fills the buffer may be
    // incomplete. A 256-byte text returns 256, which is not below 256, and is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Holds the options and the container by reference, so both must outlive the walker.
class DirWalker {
 public:
  DirWalker(const WalkOpts& opts, Container& out) : opts_(opts), out_(out) {
    filter_ = opts.Filter ? opts.Filter : FilterFunc(KeepAll);
  }

  // Lists the children of `fs_dir`, whose container path is `cpath` ("." for the start).
  errors::Result<void> Walk(const std::string& fs_dir, const std::string& cpath) {
    DIR* d = ::opendir(fs_dir.c_str());
    if (d == nullptr) {
      int e = errno;
      // An unreadable directory is logged and skipped rather than failing the walk. Its own entry
      // was added before the descent, so it appears as an empty directory.
      if (IsPermission(e)) {
        io::PlainLog(strfmt::Sprintf("Permission error: %s\n", fs_dir));
        return {};
      }
      return errors::Fail(io::MakeOsError("open", fs_dir, e));
    }
    // Names are gathered and the directory closed before any descent, so nesting depth does not
    // pile up open descriptors.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    while (struct dirent* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    int e = errno;
    ::closedir(d);
    if (e != 0) {
      if (IsPermission(e)) {
        io::PlainLog(strfmt::Sprintf("Permission error: %s\n", fs_dir));
        return {};
      }
      return errors::Fail(io::MakeOsError("readdirent", fs_dir, e));
    }
    // readdir gives no fixed order; without the sort, the same tree could yield different offsets
    // from one run to the next.
    std::sort(names.begin(), names.end());

    for (const auto& name : names) {
      std::string fs = fs_dir == "/" ? "/" + name : fs_dir + "/" + name;
      std::string cp = io::JoinPath(cpath, name);
      struct stat st {};
      if (::lstat(fs.c_str(), &st) < 0) {
        int le = errno;
        if (IsPermission(le)) {
          io::PlainLog(strfmt::Sprintf("Permission error: %s\n", fs));
          continue;
        }
        return errors::Fail(io::MakeOsError("lstat", fs, le));
      }
      // Ignoring a directory here also drops everything beneath it, since the walk does not
      // descend.
      if (filter_(name) == FilterIgnore) continue;

      if (S_ISLNK(st.st_mode) && opts_.Dereference) {
        struct stat target {};
        // A dangling link fails the whole walk when links are followed.
        if (::stat(fs.c_str(), &target) < 0) return errors::Fail(io::MakeOsError("stat", fs, errno));
        if (S_ISDIR(target.st_mode)) {
          auto text = TRY(ReadLink(fs));
          std::string resolved = (!text.empty() && (text)[0] == '/') ? io::CleanPath(text) : io::JoinPath(fs_dir, text);
          // The set holds the starting directories and the link targets now being walked. If
          // /t/a/b/up links to /t/a, the first meeting inserts /t/a and walks it; meeting up again
          // inside finds it there and fails. Erasing the target afterwards lets two sibling links
          // lead to the same directory.
          if (walking_.count(resolved) != 0) {
            return errors::Fail(errors::New(
                strfmt::Sprintf("symlinks recurse onto %s, cowardly refusing to walk infinite container", resolved)));
          }
          // The path is the link's, the mode its target's. OR-ing in 0644 guarantees read for
          // everyone and write for the owner: 0500 becomes 0744, 0755 stays as it is.
          out_.dirs.emplace_back(cp, io::FileModeFromUnix(target.st_mode) | 0644);
          walking_.insert(resolved);
          auto r = Walk(resolved, cp);
          walking_.erase(resolved);
          if (!r) return r;
          continue;
        }
        // From here the target stands in for the link, so a link to a regular file is listed as a
        // file with the target's size.
        st = target;
      }

      if (S_ISDIR(st.st_mode)) {
        out_.dirs.emplace_back(cp, io::FileModeFromUnix(st.st_mode) | 0644);
        TRY(Walk(fs, cp));

      } else if (S_ISREG(st.st_mode)) {
        // The offset is the total before this file is added: sizes 10, 0 and 5 get offsets 0, 10
        // and 10, and the total ends at 15.
        out_.files.emplace_back(cp, io::FileModeFromUnix(st.st_mode) | 0644, st.st_size, total_);
        total_ += st.st_size;
      } else if (S_ISLNK(st.st_mode)) {
        auto text = TRY(ReadLink(fs));
        out_.symlinks.emplace_back(cp, io::FileModeFromUnix(st.st_mode) | 0644, std::move(text));
      }
      // Devices, pipes and sockets have no place in a container.
    }
    return {};
  }

  void MarkWalking(const std::string& p) { walking_.insert(p); }
  int64_t Total() const { return total_; }

 private:
  const WalkOpts& opts_;
  Container& out_;
  FilterFunc filter_;
  std::set<std::string> walking_;  // directories on the current chain of followed links
  int64_t total_ = 0;
};

std::string Absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return io::CleanPath(p);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return io::CleanPath(p);
    cwd.resize(cwd.size() * 2);
  }
  // Trims the buffer's unused NUL bytes, which would otherwise stay inside the path.
  cwd.resize(std::strlen(cwd.c_str()));
  return io::JoinPath(cwd, p);
}

}  // namespace

errors::Result<Container> WalkAny(const std::string& path, const WalkOpts& opts) {
  if (path == "/dev/null") return Container{};
  auto f = TRY(io::File::Open(path, O_RDONLY));
  auto st = f->Stat();
  if (!st) return errors::Fail(st.error());
  // Tested before the suffix, so a directory named "x.zip" is walked as a directory.
  if (S_ISDIR(st->st_mode)) return WalkDir(path, opts);
  if (HasZipSuffix(path)) {
    std::shared_ptr<io::ReadSeeker> r(std::move(f));
    auto a = ziparchive::Archive::OpenReader(r, st->st_size);
    if (!a) return errors::Fail(a.error());
    return WalkZip(**a, opts);
  }
  return WalkSingle(*f);
}

errors::Result<Container> WalkDir(const std::string& root, const WalkOpts& opts) {
  if (root == "/dev/null") return Container{};
  std::string abs = Absolute(root);
  struct stat st {};
  if (::lstat(abs.c_str(), &st) < 0) return errors::Fail(io::MakeOsError("lstat", abs, errno));
  if (!S_ISDIR(st.st_mode)) {
    return errors::Fail(errors::New(strfmt::Sprintf("can't walk non-directory %s", root)));
  }

  Container c;
  DirWalker w(opts, c);
  std::string start = abs;
  std::string prefix = ".";
  if (!opts.WrappedDir.empty()) {
    start = io::JoinPath(abs, opts.WrappedDir);
    prefix = io::CleanPath(opts.WrappedDir);
    struct stat sst {};
    if (::lstat(start.c_str(), &sst) < 0) return errors::Fail(io::MakeOsError("lstat", start, errno));
    if (!S_ISDIR(sst.st_mode)) {
      return errors::Fail(errors::New(strfmt::Sprintf("can't walk non-directory %s", start)));
    }
    // Walk lists only children, so the wrapped directory itself is added here. With WrappedDir
    // "app", a child "x" is listed as "app/x".
    if (prefix != ".") c.dirs.emplace_back(prefix, io::FileModeFromUnix(sst.st_mode) | 0644);
  }
  // Seeding both directories makes a followed link back to either one fail at once.
  w.MarkWalking(abs);
  w.MarkWalking(start);
  TRY(w.Walk(start, prefix));
  c.size = w.Total();
  return c;
}

errors::Result<Container> WalkZip(const ziparchive::Archive& archive, const WalkOpts& opts) {
  if (opts.Dereference) return errors::Fail(errors::New("Dereference is not supporting when walking a zip"));
  FilterFunc filter = opts.Filter ? opts.Filter : FilterFunc(KeepAll);
  Container c;
  std::unordered_map<std::string, size_t> dir_at;  // path -> position in c.dirs
  int64_t offset = 0;

  // Keeps one entry per directory path. If "a/b.txt" comes before "a/", "a" is first recorded with
  // 0755, then takes the mode of its own entry without changing position; a parent seen later
  // leaves that mode alone.
  auto record_dir = [&](const std::string& path, uint32_t mode, bool replace) {
    auto it = dir_at.find(path);
    if (it == dir_at.end()) {
      dir_at.emplace(path, c.dirs.size());
      c.dirs.emplace_back(path, mode);
    } else if (replace) {
      c.dirs[it->second].mode = mode;
    }
  };

  for (const auto& e : archive.Entries()) {
    std::string name = io::CleanPath(e.name);
    if (name == "." || name == "/") continue;  // the root itself is never listed
    bool ignored = false;
    // Offers each path component to the filter, so ignoring "tmp" also drops "a/tmp/x", as a
    // directory walk would.
    for (size_t i = 0; i <= name.size() && !ignored;) {
      size_t j = name.find('/', i);
      if (j == std::string::npos) j = name.size();
      if (j > i && filter(std::string_view(name).substr(i, j - i)) == FilterIgnore) ignored = true;
      i = j + 1;
    }
    if (ignored) continue;

    std::string parent = io::DirName(name);
    if (!parent.empty() && parent != "." && parent != "/") record_dir(parent, 0755, false);

    if (e.IsDir()) {
      record_dir(name, e.mode | 0644, true);
    } else if (e.IsSymlink()) {
      // A zip stores a link's target as the entry's content.
      auto text = TRY(archive.ReadAll(e, kMaxZipLinkText));
      c.symlinks.emplace_back(name, e.mode | 0644, std::move(text));
    } else {
      c.files.emplace_back(name, e.mode | 0644, e.size, offset);
      // Sizes come from the archive, and signed overflow is undefined in C++, so the sum is
      // checked as it is made.
      if (__builtin_add_overflow(offset, e.size, &offset)) {
        return errors::Fail(errors::New(strfmt::Sprintf("zip: %s: sizes overflow", e.name)));
      }
    }
  }
  c.size = offset;
  return c;
}

// Lists the file under its base name at offset 0, with its mode unchanged: no 0644 is added here.
errors::Result<Container> WalkSingle(io::File& file) {
  auto st = TRY(file.Stat());
  if (!S_ISREG(st.st_mode)) {
    return errors::Fail(
        errors::New(strfmt::Sprintf("%s: not a regular file, can only WalkSingle regular files", file.Name())));
  }
  Container c;
  c.files.emplace_back(io::BaseName(file.Name()), io::FileModeFromUnix(st.st_mode), st.st_size, 0);
  c.size = st.st_size;
  return c;
}

}  // namespace tlc
