// Modes as containers store them: permission bits low, type flags high.
#pragma once

#include <cstdint>
#include <string>

namespace io {

inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeAppend = 1u << 30;
inline constexpr uint32_t kModeExclusive = 1u << 29;
inline constexpr uint32_t kModeTemporary = 1u << 28;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModeDevice = 1u << 26;
inline constexpr uint32_t kModeNamedPipe = 1u << 25;
inline constexpr uint32_t kModeSocket = 1u << 24;
inline constexpr uint32_t kModeSetuid = 1u << 23;
inline constexpr uint32_t kModeSetgid = 1u << 22;
inline constexpr uint32_t kModeCharDevice = 1u << 21;
inline constexpr uint32_t kModeSticky = 1u << 20;
inline constexpr uint32_t kModeIrregular = 1u << 19;
inline constexpr uint32_t kModeType =
    kModeDir | kModeSymlink | kModeNamedPipe | kModeSocket | kModeDevice | kModeCharDevice | kModeIrregular;
inline constexpr uint32_t kModePerm = 0777;

// A unix st_mode (type and permission bits) in container form.
uint32_t FileModeFromUnix(uint32_t unix_mode);
// MS-DOS attribute bits (zip entries made on Windows) in container form.
uint32_t FileModeFromMsdos(uint32_t attrs);
// ls-like text: one letter per type flag (or "-"), then rwxrwxrwx.
std::string FileModeString(uint32_t mode);

}  // namespace io
