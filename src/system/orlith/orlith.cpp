/*
 * Builds the launcher's paths by joining names onto one root. DataHome picks the data home from
 * the environment, StorageDir appends "Orlith" to it once per process, and InStorageDir hands out
 * functions that resolve a path below it on their first call. The channel, package and version
 * helpers only build strings and create nothing on disk.
 */
#include "system/orlith/orlith.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/errors/format.h"
#include "base/logging/log.h"
#include "base/report/report.h"

namespace orlith {
namespace {

std::string Join(const std::string& a, const std::string& b) {
  // An empty `a` gives `b` alone, since "/" + b would turn it into an absolute path.
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

errors::Result<std::string> HomeDir() {
  const char* h = std::getenv("HOME");
  // An empty HOME counts as unset; the password database is asked next.
  if (h && *h) return std::string(h);
  struct passwd* pw = getpwuid(getuid());
  if (pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return errors::Fail(errors::New("$HOME is not defined"));
}

}  // namespace

errors::Result<std::string> DataHome() {
  const char* x = std::getenv("XDG_DATA_HOME");
  if (x && *x) return std::string(x);
  auto home = HomeDir();
  if (!home) return errors::Fail(errors::Errorf("unable to determine default app data directory: %w", home.error()));
  return Join(*home, ".local/share");
}

const std::string& StorageDir() {
  // The initialiser runs once even when several threads come first together, so later changes to
  // XDG_DATA_HOME have no effect.
  static const std::string dir = [] {
    auto home = DataHome();
    if (!home) {
      auto err = errors::Errorf("unable to determine orlith storage directory: %v", home.error());
      report::Capture(err);
      logging::Fatal(err.Message());  // sends the report first
    }
    std::string d = Join(*home, "Orlith");
    logging::Info("selected orlith storage directory", {{"path", d}});
    return d;
  }();
  return dir;
}

std::function<const std::string&()> InStorageDir(std::string name) {
  struct Once {
    std::once_flag flag;
    std::string value;
  };
  // std::function copies its target, and a once_flag cannot be copied; through the shared pointer
  // all copies use one flag and one string.
  auto once = std::make_shared<Once>();
  return [once, name = std::move(name)]() -> const std::string& {
    std::call_once(once->flag, [&] { once->value = Join(StorageDir(), name); });
    return once->value;
  };
}

const std::string& InstallRoot() {
  static const auto p = InStorageDir("install");
  return p();
}
const std::string& DownloadsDir() {
  static const auto p = InStorageDir("downloads");
  return p();
}
const std::string& UserDataDir() {
  static const auto p = InStorageDir("UserData");
  return p();
}

std::string ChannelDir(const std::string& channel) { return Join(InstallRoot(), channel); }
std::string PackageDir(const std::string& package, const std::string& channel) {
  // Package "game" on channel "beta" gives <InstallRoot>/beta/package/game.
  return Join(Join(ChannelDir(channel), "package"), package);
}
std::string VersionDir(const std::string& package, const std::string& channel, const std::string& version) {
  return Join(PackageDir(package, channel), version);
}

}  // namespace orlith
