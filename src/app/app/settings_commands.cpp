// The settings, EULA and user-data commands. Preferences and the EULA acceptance live in the
// account record and exist only while a user is signed in.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/app/app.h"
#include "base/errors/format.h"
#include "base/io/files.h"
#include "base/io/io.h"
#include "base/lang/language.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "net/download/download.h"
#include "system/build/build.h"
#include "system/instsettings/instsettings.h"
#include "system/legalfiles/legalfiles.h"
#include "system/orlith/orlith.h"
#include "system/process/process.h"

namespace app {
namespace {

namespace fs = std::filesystem;

const errors::Error& ErrNoUser() {
  static const errors::Error e = errors::New("no user logged in");
  return e;
}

// Beside the storage's other records, not in the account: the launcher's own update downloads
// before anyone signs in.

// Below this the pacing's half-second steps would show.
constexpr int64_t kMinDownloadLimit = 128000;

std::string SettingsFile() { return (fs::path(orlith::UserDataDir()) / "Settings.json").string(); }
std::string SettingsBackup() { return (fs::path(orlith::UserDataDir()) / "Settings.json.backup").string(); }

}  // namespace

errors::Result<void> App::updatePreference(const std::string& cause, const std::function<void(account::Account&)>& fn) {
  auto c = Auth();
  if (!c || !c->Update(fn)) return errors::Fail(ErrNoUser());
  c->SaveAccount(cause);
  return {};
}

bool App::GetAnimatedBackground() {
  auto c = Auth();
  bool animated = true;
  if (c) c->View([&](const account::Account& a) { animated = a.GetAnimatedBackground(); });
  return animated;
}

errors::Result<void> App::SetAnimatedBackground(bool value) {
  return updatePreference("set_animated_background", [&](account::Account& a) { a.SetAnimatedBackground(value); });
}

std::string App::GetLanguage() {
  auto c = Auth();
  std::string stored;
  if (c) c->View([&](const account::Account& a) { stored = a.GetLanguage(); });
  // The code as the user chose it, as long as it still names a supported language.
  if (!stored.empty() && lang::IsSupported(lang::normalizeLanguageCode(stored))) return stored;
  return lang::DetectSystemLanguage();
}

errors::Result<void> App::SetLanguage(std::string code) {
  if (!lang::IsSupported(lang::normalizeLanguageCode(code)))
    return errors::Fail(errors::New("unsupported language: " + code));
  return updatePreference("set_language", [&](account::Account& a) { a.SetLanguage(code); });
}

std::map<std::string, std::string> App::GetSupportedLanguages() { return lang::SupportedLanguages(); }

bool App::HasAcceptedEULA() {
  auto c = Auth();
  std::optional<account::Time> at;
  if (c) c->View([&](const account::Account& a) { at = a.EULAAcceptedAt; });
  if (!at) return false;
  auto last = legalfiles::EULALastUpdated();
  logging::Debug("checking EULA acceptance",
                 {{"accepted_at", account::FormatRFC3339(*at)}, {"last_updated", account::FormatRFC3339(last)}});
  return *at > last;
}

errors::Result<void> App::AcceptEULA() {
  auto c = Auth();
  auto client = c ? c->GetClient() : nullptr;
  if (!client || !c->HasAccount()) return errors::Fail(ErrNoUser());
  // The request runs without the controller's lock: the client may renew and save the token.
  if (auto posted = account::Account::PostAcceptEULA(*client); !posted) {
    report::Capture(posted.error());
    logging::Error("error accepting EULA", {{"error", posted.error()}});
    return errors::Fail(posted.error());
  }
  return updatePreference("accepted_eula", [](account::Account& a) { a.AcceptedEULA(); });
}

void App::DeclineEULA() {
  // At once: nothing to clean up or report when the user refuses the terms.
  std::_Exit(0);
}

std::string App::GetEULA() { return std::string(legalfiles::EULA()); }

errors::Result<void> App::OpenOrlithDir() { return process::OpenDirectory(orlith::StorageDir()); }

bool App::CanDeleteUserData() {
  std::error_code ec;
  return fs::is_directory(orlith::UserDataDir(), ec);
}

errors::Result<void> App::DeleteUserData() {
  const std::string& dir = orlith::UserDataDir();
  logging::Info("deleting user data", {{"dir", dir}});
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) return {};
  auto err = io::MakeOsError("unlinkat", dir, ec.value());
  report::Capture(err);
  logging::Error("error deleting user data", {{"error", err}, {"dir", dir}});
  return errors::Fail(err);
}

errors::Result<void> App::ResetGameSettings() {
  std::string existing = SettingsFile(), deleted = SettingsBackup();
  logging::Info("resetting game settings", {{"existing", existing}, {"deleted", deleted}});
  // rename replaces an older backup in one step.
  if (::rename(existing.c_str(), deleted.c_str()) != 0 && errno != ENOENT) {
    auto err = io::MakeOsError("rename", existing, errno);
    logging::Error("error renaming game settings", {{"error", err}, {"existing", existing}, {"deleted", deleted}});
    report::Capture(err);
  }
  // The interface always reports success; the game falls back to its defaults either way.
  return {};
}

void App::loadDownloadLimit() {
  const int64_t limit = instsettings::Load().downloadLimit;
  download::SetSpeedLimit(limit >= kMinDownloadLimit ? limit : 0);
}

int64_t App::GetDownloadLimit() { return download::SpeedLimit(); }

errors::Result<void> App::SetDownloadLimit(int64_t bytesPerSecond) {
  if (bytesPerSecond < 0 || (bytesPerSecond > 0 && bytesPerSecond < kMinDownloadLimit))
    return errors::Fail(errors::Errorf("download limit below %d bytes per second", kMinDownloadLimit));
  TRY(instsettings::Update([&](instsettings::Settings& s) { s.downloadLimit = bytesPerSecond; }));
  download::SetSpeedLimit(bytesPerSecond);
  return {};
}

std::string App::GetLauncherVersion() { return build::Branch() + "/" + build::Version(); }

}  // namespace app
