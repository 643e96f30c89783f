// Temporary trees and zip fixtures for the velm tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmtest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velm-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Copies would share one path, and the first to be destroyed would delete the directory under
  // the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, so the file is written and closed before its mode is set. The
  // separate chmod gives the exact mode whatever the umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string, the same as an empty file.
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  // lstat also finds a dangling symlink, which counts as existing here.
  return ::lstat(path.c_str(), &st) == 0;
}

// Every path under `dir`, relative, sorted (links not followed).
inline std::vector<std::string> ListTree(const std::string& dir) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::end(it); ++it) {
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  // Directory iteration has no defined order; sorting lets callers compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// For a symlink entry, `data` holds the target path.
struct ZipItem {
  std::string name;
  std::string data;
  uint32_t unix_mode;  // type and permission bits, e.g. S_IFREG | 0644
};

// Writes a zip with the entries in the given order; directories are names ending in "/".
inline void MakeZip(const std::string& path, const std::vector<ZipItem>& items) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& it : items) {
    zip_int64_t idx;
    if (!it.name.empty() && it.name.back() == '/') {
      idx = zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip copies nothing until zip_close, so the bytes must stay alive: keep a copy.
      auto* copy = static_cast<char*>(std::malloc(it.data.size() + 1));
      // The spare byte in the allocation keeps its size above zero for an empty entry.
      std::memcpy(copy, it.data.data(), it.data.size());
      // The final 1 hands the buffer to libzip, which frees it.
      zip_source_t* src = zip_source_buffer(za, copy, it.data.size(), 1);
      idx = zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (idx < 0) throw std::runtime_error("zip add failed: " + std::string(zip_strerror(za)));
    // Unix modes sit in the upper 16 bits of the attributes: S_IFREG | 0644 is 0x81A4, stored as
    // 0x81A40000.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, it.unix_mode << 16);
  }
  if (zip_close(za) < 0) throw std::runtime_error("zip_close failed");
}

}  // namespace velmtest
