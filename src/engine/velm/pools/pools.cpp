/*
 * Picks a pool by looking at what the path is: the null device is matched by name, and any other
 * path is opened and examined with Stat. A file that is not a directory stays open and is passed
 * on, as the pool's own reader or as the archive's source, so it is not opened a second time.
 */
#include "engine/velm/pools/pools.h"

#include <fcntl.h>

#include "engine/velm/fspool/fspool.h"
#include "engine/velm/zippool/zippool.h"

namespace pools {

namespace {
bool HasZipSuffix(std::string_view p) {
  // Keeps size() - 4 below from wrapping around on a shorter path.
  if (p.size() < 4) return false;
  std::string_view s = p.substr(p.size() - 4);
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return s[0] == '.' && lower(s[1]) == 'z' && lower(s[2]) == 'i' && lower(s[3]) == 'p';
}
}  // namespace

errors::Result<std::unique_ptr<pools::Pool>> New(std::shared_ptr<const tlc::Container> container,
                                                 const std::string& path) {
  if (path == "/dev/null") return std::make_unique<fspool::FsPool>(std::move(container), path);
  auto file = TRY(io::File::Open(path, O_RDONLY));
  const struct stat st = TRY(file->Stat());
  if (S_ISDIR(st.st_mode)) {
    // Opened read-only only to look at it: a failed close loses nothing.
    (void)file->Close();
    return std::make_unique<fspool::FsPool>(std::move(container), path);
  }
  if (!HasZipSuffix(path)) {
    auto pool = std::make_unique<fspool::FsPool>(std::move(container), io::DirName(path));
    pool->SetUniqueReader(std::shared_ptr<io::ReadSeeker>(std::move(file)));
    return pool;
  }
  auto a = TRY(ziparchive::Archive::OpenReader(std::shared_ptr<io::ReadSeeker>(std::move(file)), st.st_size));
  return std::make_unique<zippool::ZipPool>(std::move(container),
                                            std::shared_ptr<const ziparchive::Archive>(std::move(a)));
}

errors::Result<std::unique_ptr<pools::Pool>> New(const tlc::Container& container, const std::string& path) {
  // Copies the container, so the pool does not depend on the caller's object staying alive.
  return New(std::make_shared<const tlc::Container>(container), path);
}

}  // namespace pools
