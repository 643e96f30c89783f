/*
 * Helpers that put small file trees on disk, read them back and compare them in memory. A test
 * typically writes a Tree into a TempDir, runs something over it, and checks the Tree read back
 * with DiffTrees. Setup failures throw, while ReadFileOrEmpty and the TempDir destructor ignore
 * theirs.
 */
#include "tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace patchtest {

void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A missing file and an empty one look the same to the caller.
std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteTree(const std::string& dir, const Tree& t) {
  fs::create_directories(dir);
  for (const auto& d : t.dirs) fs::create_directories(dir + "/" + d);
  // WriteFile creates parent directories by itself. Those not listed in t.dirs still show up when
  // the directory is read back, and DiffTrees then reports them as extra.
  for (const auto& [p, data] : t.files) WriteFile(dir + "/" + p, data);
  for (const auto& [p, dest] : t.links) {
    fs::create_directories(fs::path(dir + "/" + p).parent_path());
    fs::create_symlink(dest, dir + "/" + p);
  }
}

Tree ReadTree(const std::string& dir) {
  Tree t;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).generic_string();
    // symlink_status does not follow links, so a link to a directory, or one whose destination is
    // missing, is still classed as a link. The iterator doesn't descend through directory links by
    // default either.
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      t.links[rel] = fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      t.dirs.insert(rel);
    } else {
      t.files[rel] = ReadFileOrEmpty(it->path().string());
    }
  }
  return t;
}

// An empty result means that the trees are equal. Files, directories and links are compared
// separately, so a path that changed from file to directory yields two lines, a missing file and
// an extra dir.
std::string DiffTrees(const Tree& want, const Tree& got) {
  std::string out;
  for (const auto& [p, d] : want.files) {
    auto it = got.files.find(p);
    if (it == got.files.end()) {
      out += "missing file " + p + "\n";
    } else if (it->second != d) {
      out += "content differs: " + p + " (want " + std::to_string(d.size()) + " bytes, got " +
             std::to_string(it->second.size()) + ")\n";
    }
  }
  for (const auto& [p, d] : got.files) {
    if (!want.files.contains(p)) out += "extra file " + p + "\n";
  }
  for (const auto& d : want.dirs) {
    if (!got.dirs.contains(d)) out += "missing dir " + d + "\n";
  }
  for (const auto& d : got.dirs) {
    if (!want.dirs.contains(d)) out += "extra dir " + d + "\n";
  }
  for (const auto& [p, d] : want.links) {
    auto it = got.links.find(p);
    if (it == got.links.end()) {
      out += "missing link " + p + "\n";
    } else if (it->second != d) {
      out += "link differs: " + p + " -> " + it->second + " (want " + d + ")\n";
    }
  }
  for (const auto& [p, d] : got.links) {
    if (!want.links.contains(p)) out += "extra link " + p + "\n";
  }
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "patcher-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the template must be a writable string, and it
  // holds the real path only after the call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports removal failures through `ec`, which is ignored, instead of
  // throwing from a destructor.
  fs::remove_all(path_, ec);
}

std::string RandomBytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  // The bytes depend only on the seed, so a shorter request is a prefix of a longer one. The
  // shifts below would leave a zero state at zero forever; the + 1 makes seed 0 start from 1.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

}  // namespace patchtest
