/*
 * Converts Unix and MS-DOS file attributes into the container's mode bits and prints such modes as
 * text.
 */
#include "base/io/filemode.h"

#include <sys/stat.h>

namespace io {

uint32_t FileModeFromUnix(uint32_t m) {
  uint32_t mode = m & kModePerm;
  // The Unix type is one value within a mask, not a set of flags, so it is compared whole. A
  // regular file gets no type flag.
  switch (m & S_IFMT) {
    case S_IFBLK:
      mode |= kModeDevice;
      break;
    case S_IFCHR:
      mode |= kModeDevice | kModeCharDevice;
      break;
    case S_IFDIR:
      mode |= kModeDir;
      break;
    case S_IFIFO:
      mode |= kModeNamedPipe;
      break;
    case S_IFLNK:
      mode |= kModeSymlink;
      break;
    case S_IFSOCK:
      mode |= kModeSocket;
      break;
    default:
      break;
  }
  if (m & S_ISUID) mode |= kModeSetuid;
  if (m & S_ISGID) mode |= kModeSetgid;
  if (m & S_ISVTX) mode |= kModeSticky;
  return mode;
}

uint32_t FileModeFromMsdos(uint32_t attrs) {
  constexpr uint32_t kReadOnly = 0x01, kDirectory = 0x10;
  uint32_t mode = (attrs & kDirectory) ? (kModeDir | 0777) : 0666;
  // Attributes 0x11, a read-only directory, give 0777 without the write bits: 0555.
  if (attrs & kReadOnly) mode &= ~uint32_t{0222};
  return mode;
}

std::string FileModeString(uint32_t mode) {
  static constexpr char kLetters[] = "dalTLDpSugct?";
  std::string out;
  // Letter i stands for bit 31 - i, so the letters must stay in the order of the constants.
  for (int i = 0; i < 13; ++i) {
    if (mode & (1u << (31 - i))) out += kLetters[i];
  }
  if (out.empty()) out = "-";
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? kRwx[i] : '-';
  return out;
}

}  // namespace io
