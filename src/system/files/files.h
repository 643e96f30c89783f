// Small file utilities shared by many packages. System failures read "<op> <path>: <reason>"
// (for example "mkdir /x/y: not a directory") and carry a PathError payload.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace files {

struct PathError {
  std::string op;
  std::string path;
  int errnum = 0;
};
errors::Error MakePathError(std::string op, std::string path, int errnum);
// True when a PathError anywhere in the chain says the file does not exist.
bool IsNotExist(const errors::Error& err);

// Creates the directory and its missing parents with mode 0755 (before the umask); an
// existing directory is fine.
errors::Result<void> MkdirAll(const std::string& path);
// Removes the directory with everything below it (absence is fine), then recreates it.
errors::Result<void> EmptyDir(const std::string& path);
// Sum of the sizes of everything below `path` that is not a directory; symbolic links are not
// followed and unreadable entries are skipped.
int64_t DirSize(const std::string& path);
// Starts "xdg-open <path>" (see Start) and does not wait for it.
errors::Result<void> OpenDirectory(const std::string& path);
// Create or truncate, write everything, flush to disk, close. `perm` applies on creation.
errors::Result<void> WriteFile(const std::string& path, std::string_view data, mode_t perm);
// Compares the file's lower-case hex SHA-256 digest with `expectedHex`, exactly.
errors::Result<void> VerifySHA256(const std::string& path, std::string_view expectedHex);
// Adds the execute bits for owner, group and others.
errors::Result<void> MakeExecutable(const std::string& path);
// The first non-directory below `root`, walked in lexical order, whose path ends with one of
// `suffixes` (tried in order).
std::optional<std::string> FindExecutable(const std::string& root, const std::vector<std::string>& suffixes);

}  // namespace files
