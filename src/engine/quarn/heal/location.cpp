/*
 * Opens the archive a healer reads, through the installed opener for http(s) locations and as a
 * regular local file otherwise.
 */
#include "engine/quarn/heal/location.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

#include "base/strfmt/strfmt.h"

namespace heal {
namespace {

std::mutex mu;
RemoteOpener remote;

bool IsRemote(const std::string& location) {
  return location.starts_with("http://") || location.starts_with("https://");
}

}  // namespace

void SetRemoteOpener(RemoteOpener opener) {
  std::lock_guard lk(mu);
  remote = std::move(opener);
}

errors::Result<OpenedFile> OpenLocation(const std::string& location, ctx::Context cancel) {
  if (IsRemote(location)) {
    RemoteOpener open;
    {
      // Copied under the lock and called outside it, so a slow remote open does not block
      // SetRemoteOpener.
      std::lock_guard lk(mu);
      open = remote;
    }
    if (!open) return errors::Fail(errors::New(strfmt::Sprintf("no reader for remote archives: %s", location)));
    return open(location, std::move(cancel));
  }
  auto f = TRY(io::File::Open(location, O_RDONLY));
  auto st = TRY(f->Stat());
  // A directory can be opened read-only too, but its st_size is no archive length.
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::New(strfmt::Sprintf("%s: not a regular file", location)));
  return OpenedFile{std::shared_ptr<io::ReadSeekCloser>(std::move(f)), static_cast<int64_t>(st.st_size)};
}

}  // namespace heal
