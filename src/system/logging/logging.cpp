#include "system/logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/errors/format.h"
#include "base/io/io.h"
#include "system/build/build.h"
#include "system/orlith/orlith.h"

namespace logging {
namespace {

std::mutex gFileMu;
int gFd = -1;
// Bytes in the open file, and whether this session has moved a full file aside already.
int64_t gWritten = 0;
bool gRotated = false;

errors::Error SysError(int err) { return errors::New(std::strerror(err)); }

// Only the user reads the log: it holds user names and identifiers.
int OpenLog(const std::string& path, int extraFlags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | extraFlags, 0600);
  // A file left by an earlier launcher may be readable by others.
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

void WriteRaw(int fd, std::string_view line) { [[maybe_unused]] auto n = ::write(fd, line.data(), line.size()); }

std::string LimitRecord(std::string_view msg, std::initializer_list<Field> fields) {
  return FormatRecord(Timestamp(), Level::Warn, msg, std::span<const Field>(fields.begin(), fields.size())) + "\n";
}

// Keeps the file within the size limit while the launcher runs: the first time a line
// would pass it, the full file moves aside to ".1" (replacing an older one) and a new one
// begins; the second time, the file gets a last line saying so and nothing more this
// session. Standard error still gets every line. Called with gFileMu held.
void WriteToFile(std::string_view line) {
  if (gFd < 0) return;
  if (gWritten + static_cast<int64_t>(line.size()) <= kMaxLogSize) {
    WriteRaw(gFd, line);
    gWritten += static_cast<int64_t>(line.size());
    return;
  }
  const std::string& path = LogFilePath();
  const std::string aside = path + ".1";
  if (!gRotated) {
    gRotated = true;
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      if (int fd = OpenLog(path, O_TRUNC); fd >= 0) {
        WriteRaw(gFd, LimitRecord("log file size limit reached, continuing in a new file",
                                  {{"limit", kMaxLogSize}, {"next", path}}));
        ::close(gFd);
        gFd = fd;
        gWritten = 0;
        const std::string first = LimitRecord("log file continued", {{"previous", aside}});
        WriteRaw(gFd, first);
        gWritten = static_cast<int64_t>(first.size());
        WriteToFile(line);
        return;
      }
      ::rename(aside.c_str(), path.c_str());
    }
  }
  WriteRaw(gFd, LimitRecord("log file size limit reached, no further records are written to it this session",
                            {{"limit", kMaxLogSize}}));
  ::close(gFd);
  gFd = -1;
}

}  // namespace

const std::string& LogFilePath() {
  static const auto p = orlith::InStorageDir("orlith-launcher.log");
  return p();
}

errors::Result<void> Init() {
  const std::string& path = LogFilePath();

  // 0755 before the umask, and an existing directory keeps the mode its user gave it.
  TRY(io::MkdirAll(orlith::StorageDir()), "unable to create storage directory");

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxLogSize) {
    if (::unlink(path.c_str()) != 0) {
      return errors::Fail(errors::Errorf("unable to remove oversized log file %s: %w", path, SysError(errno)));
    }
  }

  int fd = OpenLog(path, 0);
  if (fd < 0) return errors::Fail(errors::Errorf("unable to open log file %s: %w", path, SysError(errno)));
  struct stat opened {};
  const int64_t size = ::fstat(fd, &opened) == 0 ? static_cast<int64_t>(opened.st_size) : 0;

  {
    std::lock_guard lk(gFileMu);
    if (gFd >= 0) ::close(gFd);
    gFd = fd;
    gWritten = size;
    gRotated = false;
  }
  SetSink([](std::string_view line) {
    // Called under the logger's own lock, so lines never interleave.
    std::lock_guard lk(gFileMu);
    WriteToFile(line);
    WriteRaw(STDERR_FILENO, line);
  });
  // The engine's few plain lines go the way of the standard logger's: dated, escaped, into
  // the file as well as to standard error.
  io::SetPlainLogSink([](std::string_view text) { Println(text); });

  bool debug = build::IsDev() || std::getenv("ORLITH_LAUNCHER_DEBUG_LOGGING") != nullptr;
  SetMinLevel(debug ? Level::Debug : Level::Info);
  return {};
}

void Close() {
  std::lock_guard lk(gFileMu);
  if (gFd >= 0) {
    ::close(gFd);
    gFd = -1;
  }
}

}  // namespace logging
