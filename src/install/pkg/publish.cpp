#include "install/pkg/publish.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/io/io.h"
#include "base/logging/log.h"
#include "base/report/report.h"

namespace pkg {

namespace {

errors::Error pathError(const char* op, const std::string& path, int e) { return io::MakeOsError(op, path, e); }

// Syncs the file system that holds `path` (syncfs), or only `path` itself with `whole`
// false (fsync of a directory: the names in it).
errors::Result<void> syncAt(const std::string& path, bool whole) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(pathError("open", path, errno));
  const int rc = whole ? ::syncfs(fd) : ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return errors::Fail(pathError(whole ? "syncfs" : "fsync", path, e));
  return {};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

errors::Result<void> PublishDir(const std::string& fresh, const std::string& dest) {
  // Every file of the new tree, hard links and moved files included, is on disk before any
  // name points at it.
  TRY(syncAt(fresh, true));
  if (!exists(dest)) {
    if (::rename(fresh.c_str(), dest.c_str()) != 0) return errors::Fail(pathError("rename", fresh, errno));
  } else if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) != 0) {
    if (const int e = errno; e != EINVAL && e != ENOSYS) return errors::Fail(pathError("rename", fresh, e));
    const std::string aside = fresh + ".old";
    if (::rename(dest.c_str(), aside.c_str()) != 0) return errors::Fail(pathError("rename", dest, errno));
    if (::rename(fresh.c_str(), dest.c_str()) != 0) {
      const int e = errno;
      (void)::rename(aside.c_str(), dest.c_str());
      return errors::Fail(pathError("rename", fresh, e));
    }
    if (::rename(aside.c_str(), fresh.c_str()) != 0) {
      logging::Error("failed to move replaced directory",
                     {{"dir", aside}, {"error", pathError("rename", aside, errno)}});
    }
  }
  // The new tree is in place: a failure now cannot be undone, only told.
  const std::string parent = std::filesystem::path(dest).parent_path().string();
  if (auto r = syncAt(parent, false); !r) {
    report::Capture(r.error());
    logging::Error("failed to sync directory", {{"dir", parent}, {"error", r.error()}});
  }
  return {};
}

}  // namespace pkg
