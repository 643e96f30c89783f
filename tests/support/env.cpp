/*
 * Gives tests scoped resources whose destructors undo the change: a directory, an environment
 * variable, the log sink and level. The data home is built on the directory class but lives in a
 * function-local static, so it lasts for the whole program. It is published through two
 * environment variables, one for the storage code and one that lets a re-run child recognise its
 * parent's directory. The remaining functions read a file and compute a digest for comparisons.
 */
#include "support/env.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) : owner_(::getpid()) {
  // mkdtemp replaces the six X characters in place, so it needs this writable string, which then
  // holds the final path.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "could not create a directory from " + tmpl);
  }
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  if (::getpid() != owner_) return;
  // With an error_code, a failed removal is dropped instead of thrown out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// "<pid>:<dir>" of the program whose data home a re-run child shares.
constexpr const char* kSharedHome = "ORLITH_TEST_DATA_HOME";

std::optional<std::string> ParentDataHome() {
  const char* v = std::getenv(kSharedHome);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  auto colon = s.find(':');
  // Accepted only from the direct parent: "4711:/tmp/data-a1b2c3" counts when getppid() is 4711. A
  // value inherited from further up, or left over in a shell, is ignored.
  if (colon == std::string_view::npos || s.substr(0, colon) != std::to_string(::getppid())) return std::nullopt;
  std::string dir(s.substr(colon + 1));
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

}  // namespace

// The static is built on the first call, so the prefix of later calls has no effect.
const std::string& DataHome(std::string_view prefix) {
  // Lives until exit; a parent's directory is not ours to remove.
  static const struct Home {
    std::unique_ptr<TempDir> owned;
    std::string dir;
    // Afterwards the variable names this process, also when the directory was taken over, so that
    // its own children can share it in turn.
    explicit Home(std::string_view prefix) {
      if (auto parent = ParentDataHome()) {
        dir = std::move(*parent);
      } else {
        owned = std::make_unique<TempDir>(prefix);
        dir = owned->Path();
      }
      ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
      ::setenv(kSharedHome, (std::to_string(::getpid()) + ":" + dir).c_str(), 1);
    }
  } home(prefix);
  return home.dir;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, which differs from being set to "", and the
  // destructor restores exactly that state.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

LogCapture::LogCapture() : oldLevel_(logging::MinLevel()) {
  logging::SetMinLevel(logging::Level::Debug);
  logging::SetSink([this](std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  // The sink captures this, so it is removed before lines_ and mu_ are destroyed. It is reset to
  // none, not to an earlier sink, so captures must not overlap.
  logging::SetSink(nullptr);
  logging::SetMinLevel(oldLevel_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Matching(const std::vector<std::string>& parts) const {
  std::vector<std::string> out;
  // Works on a copy, so logging can go on during the search. With no parts, every line matches.
  for (const auto& l : Lines()) {
    bool all = true;
    for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
    if (all) out.push_back(l);
  }
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte, high half first: 0x3a gives "3" from 0x3a >> 4 and "a" from 0x3a & 15.
  // The 32 bytes make 64 characters.
  for (unsigned i = 0; i < len; i++) {
    hex += "0123456789abcdef"[md[i] >> 4];
    hex += "0123456789abcdef"[md[i] & 15];
  }
  return hex;
}

}  // namespace testsupport
