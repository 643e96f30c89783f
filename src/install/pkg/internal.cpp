/*
 * Builds step events for progress listeners and reads whole files into memory, returning a failed
 * open or read as an OS error.
 */
#include "install/pkg/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/io/io.h"

namespace pkg::internal {

update::Event stepEvent(const char* message, const nlohmann::json& params, double progress, bool cancelable) {
  update::Event e{.Message = {message, params}, .Progress = progress};
  if (cancelable) e.CancelInfo = update::CancellingUpdates();
  return e;
}

errors::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(io::MakeOsError("open", path, errno));
  std::string out;
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal came before any byte was read, so nothing is lost by retrying.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return errors::Fail(io::MakeOsError("read", path, e));
    }
    // End of file; an empty file gives an empty string.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace pkg::internal
