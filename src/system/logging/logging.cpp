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
#include "system/build/build.h"
#include "system/files/files.h"
#include "system/orlith/orlith.h"

namespace logging {
namespace {

std::mutex gFileMu;
int gFd = -1;

errors::Error SysError(int err) { return errors::New(std::strerror(err)); }

}  // namespace

const std::string& LogFilePath() {
  static const auto p = orlith::InStorageDir("orlith-launcher.log");
  return p();
}

errors::Result<void> Init() {
  const std::string& path = LogFilePath();

  // 0755 before the umask, and an existing directory keeps the mode its user gave it.
  if (auto made = files::MkdirAll(orlith::StorageDir()); !made) {
    return errors::Fail(errors::Wrap("unable to create storage directory", made.error()));
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxLogSize) {
    if (::unlink(path.c_str()) != 0) {
      return errors::Fail(errors::Errorf("unable to remove oversized log file %s: %w", path, SysError(errno)));
    }
  }

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Fail(errors::Errorf("unable to open log file %s: %w", path, SysError(errno)));

  {
    std::lock_guard lk(gFileMu);
    if (gFd >= 0) ::close(gFd);
    gFd = fd;
  }
  SetSink([](std::string_view line) {
    // Called under the logger's own lock, so lines never interleave.
    std::lock_guard lk(gFileMu);
    if (gFd >= 0) [[maybe_unused]] auto n = ::write(gFd, line.data(), line.size());
    [[maybe_unused]] auto m = ::write(STDERR_FILENO, line.data(), line.size());
  });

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
