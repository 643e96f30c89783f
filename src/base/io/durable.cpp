/*
 * Wraps the system calls that make file changes durable or atomic. A failure becomes an error
 * naming the operation and path; a success is reported to one process-wide observer, after the
 * call has returned.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/io/files.h"

namespace io {
namespace {

std::mutex gObserverMu;
SyncObserver gObserver;

void Observe(const char* op, const std::string& path, const std::string& to = {}) {
  // The observer is copied under the lock and called outside it, so it may call back into these
  // functions without deadlock.
  SyncObserver observer;
  {
    std::lock_guard lk(gObserverMu);
    observer = gObserver;
  }
  if (observer) observer(SyncStep{op, path, to});
}

// Runs `sync` on a read-only descriptor of `path`.
template <typename F>
errors::Result<void> OnDescriptor(const char* op, const std::string& path, int flags, F sync) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return errors::Fail(MakeOsError(op, path, errno));
  const int rc = sync(fd);
  // Saved first, because close may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (rc != 0) return errors::Fail(MakeOsError(op, path, e));
  Observe(op, path);
  return {};
}

}  // namespace

errors::Result<void> SyncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return errors::Fail(MakeOsError("sync", path, errno));
  Observe("sync", path);
  return {};
}

errors::Result<void> SyncFS(const std::string& path) {
  return OnDescriptor("syncfs", path, 0, [](int fd) { return ::syncfs(fd); });
}

errors::Result<void> SyncDir(const std::string& dir) {
  // Syncing the directory makes its entries durable, such as a name just renamed into it;
  // O_DIRECTORY rejects other kinds of path.
  return OnDescriptor("syncdir", dir, O_DIRECTORY, [](int fd) { return ::fsync(fd); });
}

errors::Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errors::Fail(MakeOsError("rename", to, errno));
  Observe("rename", from, to);
  return {};
}

errors::Result<void> Exchange(const std::string& a, const std::string& b) {
  // Swaps the two names in one atomic step; both must exist.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return errors::Fail(MakeOsError("rename", a, errno));
  }
  Observe("exchange", a, b);
  return {};
}

void SetSyncObserver(SyncObserver observer) {
  std::lock_guard lk(gObserverMu);
  gObserver = std::move(observer);
}

}  // namespace io
