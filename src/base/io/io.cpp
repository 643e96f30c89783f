/*
 * Wraps POSIX descriptors, directories and paths so that failures come back as error values
 * instead of errno. Operations on an open file first check that the descriptor is still held, then
 * turn a failed call into an OsError carrying the operation, the name and the code. Directory
 * creation recurses from the outermost missing parent inwards. The path helpers work on text alone
 * and never touch the file system. The plain log is the one piece of changeable state shared
 * across the process, and a mutex guards it.
 */
#include "base/io/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/logging/log.h"

namespace io {

// Built on first use, so it is ready even for code that runs during static initialisation.
const errors::Error& ErrEOF() {
  static const errors::Error e = errors::New("EOF");
  return e;
}

const errors::Error& ErrUnexpectedEOF() {
  static const errors::Error e = errors::New("unexpected EOF");
  return e;
}

// Keeps reading into the unfilled rest. If 6 of 10 bytes arrive and then the data ends, the result
// is ErrUnexpectedEOF. An empty buffer succeeds without a read, and a reader that returned 0 for a
// non-empty buffer would make this loop forever.
errors::Result<void> ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && errors::Is(n.error(), ErrEOF())) return errors::Fail(ErrUnexpectedEOF());
      return errors::Fail(n.error());
    }
    got += *n;
  }
  return {};
}

std::string ErrnoText(int code) {
  std::string s = strerror(code);
  // The cast matters because tolower is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

errors::Error MakeOsError(std::string op, std::string path, int code) {
  // The text is put together first, as the next statement moves op and path away.
  std::string text = op + " " + path + ": " + ErrnoText(code);
  return errors::Typed(OsError{std::move(op), std::move(path), code}, std::move(text));
}

errors::Result<std::vector<std::string>> ReadDirNames(int fd, const std::string& path) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved before close can change errno. A failed fdopendir has not taken the descriptor, so it
    // is closed here; after success closedir does that.
    const int e = errno;
    ::close(fd);
    return errors::Fail(MakeOsError("open", path, e));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // therefore cleared before each call, including after the string work in the loop.
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  // A failure midway discards the names gathered so far, so callers never get a partial list.
  if (e != 0) return errors::Fail(MakeOsError("readdir", path, e));
  std::sort(names.begin(), names.end());
  return names;
}

const errors::Error& ErrNotExist() {
  static const errors::Error e = errors::New("file does not exist");
  return e;
}

const errors::Error& ErrClosed() {
  static const errors::Error e = errors::New("file already closed");
  return e;
}

// Accepts both forms of a missing file: the fixed ErrNotExist value and a system call that failed
// with ENOENT.
bool IsNotExist(const errors::Error& err) {
  if (errors::Is(err, ErrNotExist())) return true;
  const OsError* os = errors::As<OsError>(err);
  return os != nullptr && os->code == ENOENT;
}

File::File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

// A close failure is lost here; callers that need to know about it must call Close themselves.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Result<std::unique_ptr<File>> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(MakeOsError("open", path, errno));
  return std::make_unique<File>(fd, path);
}

errors::Result<size_t> File::Read(std::span<char> buf) {
  // Tested before the empty buffer, so a closed file fails even for a read of nothing.
  if (fd_ < 0) return errors::Fail(errors::Wrap("read " + name_, ErrClosed()));
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return errors::Fail(ErrEOF());
    if (errno != EINTR) return errors::Fail(MakeOsError("read", name_, errno));
  }
}

// Continues after short writes until everything is out. On failure, part of the data may already
// be in the file, and the error does not say how much.
errors::Result<size_t> File::Write(std::string_view data) {
  if (fd_ < 0) return errors::Fail(errors::Wrap("write " + name_, ErrClosed()));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(MakeOsError("write", name_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

errors::Result<int64_t> File::Seek(int64_t offset, Whence whence) {
  if (fd_ < 0) return errors::Fail(errors::Wrap("seek " + name_, ErrClosed()));
  int w = whence == Whence::Start ? SEEK_SET : whence == Whence::Current ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), w);
  if (r < 0) return errors::Fail(MakeOsError("seek", name_, errno));
  return static_cast<int64_t>(r);
}

errors::Result<void> File::Close() {
  if (fd_ < 0) return errors::Fail(errors::Wrap("close " + name_, ErrClosed()));
  int fd = fd_;
  // Cleared before closing, so neither a second Close nor the destructor can close a number the
  // system has since given to another file.
  fd_ = -1;
  // close(2) is never retried: the descriptor is gone even when it reports EINTR.
  if (::close(fd) < 0 && errno != EINTR) return errors::Fail(MakeOsError("close", name_, errno));
  return {};
}

errors::Result<struct stat> File::Stat() const {
  struct stat st {};
  if (fd_ < 0) return errors::Fail(errors::Wrap("stat " + name_, ErrClosed()));
  if (::fstat(fd_, &st) < 0) return errors::Fail(MakeOsError("stat", name_, errno));
  return st;
}

errors::Result<void> File::Truncate(int64_t size) {
  if (fd_ < 0) return errors::Fail(errors::Wrap("truncate " + name_, ErrClosed()));
  int r;
  do {
    r = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errors::Fail(MakeOsError("truncate", name_, errno));
  return {};
}

errors::Result<void> File::Chmod(mode_t mode) {
  if (fd_ < 0) return errors::Fail(errors::Wrap("chmod " + name_, ErrClosed()));
  if (::fchmod(fd_, mode) < 0) return errors::Fail(MakeOsError("chmod", name_, errno));
  return {};
}

errors::Result<void> File::Sync() {
  if (fd_ < 0) return errors::Fail(errors::Wrap("sync " + name_, ErrClosed()));
  if (::fsync(fd_) < 0) return errors::Fail(MakeOsError("sync", name_, errno));
  return {};
}

// Positions past the end are allowed. With size 100, End and -30 give 70, while Start and -1 fail;
// a sum that overflows gets the same error as a negative one.
errors::Result<int64_t> SeekPosition(int64_t current, int64_t size, int64_t offset, Whence whence) {
  int64_t base = whence == Whence::Start ? 0 : whence == Whence::Current ? current : size;
  int64_t pos;
  if (__builtin_add_overflow(base, offset, &pos) || pos < 0) {
    return errors::Fail(errors::New("seek: negative position"));
  }
  return pos;
}

errors::Result<size_t> BytesReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  // A seek may have gone past the end, and without this test the subtraction below would wrap
  // around.
  if (pos_ >= static_cast<int64_t>(data_.size())) return errors::Fail(ErrEOF());
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(pos_));
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

errors::Result<int64_t> BytesReader::Seek(int64_t offset, Whence whence) {
  auto p = TRY(SeekPosition(pos_, static_cast<int64_t>(data_.size()), offset, whence));
  pos_ = p;
  return pos_;
}

namespace {

// A lone "/" is kept, so the root does not become an empty path.
std::string TrimTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// mkdir -p without the context phrase; `existed` tells whether there was nothing to do.
errors::Result<void> MakeDirs(const std::string& path, mode_t mode, bool& existed) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as existing. If stat fails for
  // whatever reason, mkdir below gets to report the real cause.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      existed = true;
      return {};
    }
    return errors::Fail(MakeOsError("mkdir", path, ENOTDIR));
  }
  // The parent first, then this one; the recursion depth is the path's depth.
  auto slash = path.find_last_of('/');
  // Recursion ends at a relative first component or just below the root: "/a/b" makes "/a" first,
  // whose only slash is at index 0.
  if (slash != std::string::npos && slash > 0) {
    bool parentExisted = false;
    // Trimming handles doubled slashes: the parent of "a//b" is cut as "a/" and becomes "a".
    // Whether the parent existed is dropped, as only the full path matters to the caller.
    TRY(MakeDirs(TrimTrailingSlashes(path.substr(0, slash)), mode, parentExisted));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the lstat below may overwrite errno.
    const int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      existed = true;
      return {};
    }
    return errors::Fail(MakeOsError("mkdir", path, e));
  }
  return {};
}

}  // namespace

errors::Result<void> MkdirAll(const std::string& path, mode_t mode) {
  bool existed = false;
  if (auto made = MakeDirs(TrimTrailingSlashes(path), mode, existed); !made) {
    return errors::Fail(errors::Wrap("failed to create directory", made.error()));
  }
  if (existed) logging::Debug("directory already exists", {{"path", path}});
  return {};
}

// Splits into components, drops empty ones and ".", and lets ".." remove the one before it:
// "/a/./b//../c" becomes "/a/c". Links are not consulted, so where "a" is a symbolic link, "a/.."
// still becomes ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(c);
      }
      continue;
    }
    parts.push_back(c);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// A rooted second part does not replace the first: "/a" and "/b" give "/a/b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

// Trailing slashes are ignored, so "/a/b/" gives "b"; an empty path gives "." and the root gives
// "/".
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

std::string DirName(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // Keeping the slash in the cut makes "/a" yield "/" instead of ".". A trailing slash counts as a
  // separator here, so "a/b/" gives "a/b", unlike in BaseName.
  return CleanPath(p.substr(0, k + 1));
}

namespace {
// Guards the sink and is held while it runs, so lines do not interleave. It is not recursive: a
// sink must not call PlainLog or SetPlainLogSink.
std::mutex g_log_mu;
std::function<void(std::string_view)>& LogSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
}  // namespace

void PlainLog(std::string_view text) {
  std::lock_guard lk(g_log_mu);
  if (LogSink()) {
    LogSink()(text);
    return;
  }
  // Written by length, as a view need not end in a null byte; no newline is added.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// An empty function brings back standard error. Taking the lock waits for a running sink, so the
// old one is not called after this returns.
void SetPlainLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(g_log_mu);
  LogSink() = std::move(sink);
}

}  // namespace io
