// Real zip and tar.gz archives written with libzip and libarchive, so tests can hold entries
// no well-behaved packer would make (climbing names, links, set-user-ID modes).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace fixtures {

struct Entry {
  enum Kind { File, Dir, Symlink };
  std::string name;
  std::string data;  // the link target for Symlink
  mode_t mode = 0644;
  Kind kind = File;
};

// In the order given, which is also the zip's central-directory order.
void WriteTarGz(const std::string& path, const std::vector<Entry>& entries);
void WriteZip(const std::string& path, const std::vector<Entry>& entries);

}  // namespace fixtures
