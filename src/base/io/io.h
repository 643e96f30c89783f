// Files and paths for the engine and the launcher alike: byte interfaces (readers, writers,
// seeking, closing), an owning file handle, the one error of a failed system call on a path,
// MkdirAll and path helpers. Sources (source.h), progress (progress.h) and whole-file and
// whole-tree utilities (files.h) live beside it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"

namespace io {

// The normal end of data ("EOF"). Callers test for it with errors::Is.
const errors::Error& ErrEOF();
// Data ended in the middle of something that needed more ("unexpected EOF").
const errors::Error& ErrUnexpectedEOF();

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns at least one byte for a non-empty buffer, or an
  // error; the end of data is ErrEOF with nothing read. A short count is not an error.
  virtual errors::Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails; the count is data.size() on success.
  virtual errors::Result<size_t> Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual errors::Result<void> Close() = 0;
};

// Fills `buf` completely. Nothing read at all gives ErrEOF; a partial fill gives
// ErrUnexpectedEOF (as the cause); other errors pass through.
errors::Result<void> ReadFull(Reader& r, std::span<char> buf);

// An in-memory sink, handy for encoding whole files.
class StringWriter final : public Writer {
 public:
  errors::Result<size_t> Write(std::string_view data) override {
    out_.append(data);
    return data.size();
  }
  const std::string& str() const { return out_; }
  std::string& str() { return out_; }

 private:
  std::string out_;
};

enum class Whence { Start = 0, Current = 1, End = 2 };

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves the position; returns the new absolute position.
  virtual errors::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class ReadSeeker : public virtual Reader, public virtual Seeker {};
class ReadCloser : public virtual Reader, public virtual Closer {};
class WriteCloser : public virtual Writer, public virtual Closer {};
class ReadSeekCloser : public virtual ReadSeeker, public virtual ReadCloser {};

// A failed system call on a path: the text reads "<op> <path>: <reason>" with the
// reason in lower case ("open /x/y: no such file or directory").
struct OsError {
  std::string op;
  std::string path;
  int code = 0;
};
errors::Error MakeOsError(std::string op, std::string path, int code);
// The names in the directory open at `fd`, which it takes over and closes, without "." and
// "..", sorted; `path` names the directory in errors ("open …", "readdir …").
errors::Result<std::vector<std::string>> ReadDirNames(int fd, const std::string& path);
// The lower-case text of an errno value.
std::string ErrnoText(int code);

// "file does not exist": a missing file found without a system call (inside an archive).
const errors::Error& ErrNotExist();
// "file already closed".
const errors::Error& ErrClosed();
// Whether the root cause of `err` is a missing file.
bool IsNotExist(const errors::Error& err);

// An owned file descriptor with reading, writing and seeking.
class File final : public ReadSeekCloser, public WriteCloser {
 public:
  // Takes ownership of `fd`; `name` is used in error texts.
  File(int fd, std::string name);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // open(2) with O_CLOEXEC added.
  static errors::Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode = 0);

  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Result<size_t> Write(std::string_view data) override;
  errors::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  errors::Result<void> Close() override;

  errors::Result<struct stat> Stat() const;
  // ftruncate, retried while interrupted.
  errors::Result<void> Truncate(int64_t size);
  errors::Result<void> Chmod(mode_t mode);
  errors::Result<void> Sync();

  int Fd() const { return fd_; }
  // Gives up the descriptor to the caller; the File is closed afterwards.
  int Release() { return std::exchange(fd_, -1); }
  const std::string& Name() const { return name_; }

 private:
  int fd_;
  std::string name_;
};

// A seekable reader over bytes it owns.
class BytesReader final : public ReadSeekCloser {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  errors::Result<void> Close() override { return {}; }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

// The new position of a seek from `current` within data of `size` bytes; negative
// results fail with "seek: negative position".
errors::Result<int64_t> SeekPosition(int64_t current, int64_t size, int64_t offset, Whence whence);

// Creates `path` and its missing parents with `mode` (before the umask), like mkdir -p; an
// existing directory is fine and logged at debug level ("directory already exists"). A
// failure reads "failed to create directory: mkdir <path>: <reason>", naming the component
// that could not be made. For trusted paths only (the caller's own directories); paths from
// containers go through safepath.
errors::Result<void> MkdirAll(const std::string& path, mode_t mode = 0755);

// Joins two slash-separated paths and cleans the result lexically.
std::string JoinPath(std::string_view a, std::string_view b);
// Lexical clean: removes duplicate slashes, "." components and resolvable "..";
// an empty result is ".".
std::string CleanPath(std::string_view p);
std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);

// The process's plain log: formatted lines for the few messages that are not
// structured. Goes to standard error unless a sink is installed.
void PlainLog(std::string_view text);
void SetPlainLogSink(std::function<void(std::string_view)> sink);

}  // namespace io
