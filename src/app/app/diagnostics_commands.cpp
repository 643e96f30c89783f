// Error-report consent, the diagnostics text and the notice of the last game crash. Consent
// is the installation's (system/instsettings), not the account's: it holds before anyone signs
// in and after a sign-out.
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "app/app/app.h"
#include "app/app/diagnostics.h"
#include "base/io/files.h"
#include "base/io/io.h"
#include "base/logging/log.h"
#include "install/buildscan/buildscan.h"
#include "install/launch/launch.h"
#include "net/net/mode.h"
#include "net/sentry/sentry.h"
#include "system/build/build.h"
#include "system/instsettings/instsettings.h"
#include "system/logging/logging.h"
#include "system/orlith/orlith.h"

namespace app {
namespace {

// Gathers what is needed to look into a player's problem, and holds the switch for error reports.
// GetDiagnostics writes system, build, settings, last-run and log sections into one text, then
// masks that text as a whole with the session's own values from sessionSecrets; SaveDiagnostics
// puts the same text in a file. The crash notice and the last-run section read the same stored
// game run, which dismissing marks but does not delete.
constexpr size_t kLogLines = 200;

// Unset and empty variables both give an empty string, so callers need one test for the two.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : "";
}

std::string OrUnset(std::string v) { return v.empty() ? "(unset)" : v; }

// PRETTY_NAME of os-release, where the distributions keep it.
std::string OsName() {
  // The first file with a PRETTY_NAME line wins. A file that can't be opened yields no lines, so
  // the loop moves on to the next path.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      // 12 is the length of "PRETTY_NAME=". The value may be quoted, and the size test below keeps
      // a lone quote character from being cut as if it were a pair.
      std::string v = line.substr(12);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return "unknown";
}

// Trusts XDG_SESSION_TYPE first and otherwise infers the type, with Wayland ahead of X11 because
// both displays can be set at once. The raw variables are printed too, so a wrong inference can be
// noticed.
std::string Session() {
  std::string type = Getenv("XDG_SESSION_TYPE");
  if (type.empty())
    type = !Getenv("WAYLAND_DISPLAY").empty() ? "wayland" : !Getenv("DISPLAY").empty() ? "x11" : "unknown";
  return type + " (WAYLAND_DISPLAY " + OrUnset(Getenv("WAYLAND_DISPLAY")) + ", DISPLAY " + OrUnset(Getenv("DISPLAY")) +
         ", GDK_BACKEND " + OrUnset(Getenv("GDK_BACKEND")) + ")";
}

// UTC time in ISO 8601 form; the 20 characters and the terminator fit the buffer.
std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The run time is cut, not rounded, to tenths: 61870 ms gives 61 and 870 / 100 = 8, so "61.8 s".
std::string DescribeRun(const launch::GameRun& r) {
  std::ostringstream s;
  s << "started: " << r.startedAt << "\nended: " << r.endedAt << "\nrun time: " << r.runMillis / 1000 << "."
    << (r.runMillis % 1000) / 100 << " s\n";
  // A signal takes precedence over an exit code. With neither recorded, the line is left out.
  if (r.signal)
    s << "ended by signal: " << *r.signal << " (" << ::sigabbrev_np(*r.signal) << ")\n";
  else if (r.exitCode)
    s << "exit status: " << *r.exitCode << "\n";
  s << "output (last " << r.outputTail.size() << " lines):\n";
  for (const auto& line : r.outputTail) s << "  " << line << "\n";
  return s.str();
}

}  // namespace

void App::SetGameWatcher(std::vector<std::string> command) { gameWatcher_ = std::move(command); }

bool App::GetSendErrorReports() { return instsettings::Load().sendErrorReports; }

errors::Result<void> App::SetSendErrorReports(bool send) {
  // Saved before it is applied: if the save fails, reporting stays as it was and still agrees with
  // the stored setting.
  if (auto saved = instsettings::Update([&](instsettings::Settings& s) { s.sendErrorReports = send; }); !saved) {
    logging::Error("error saving launcher settings", {{"error", saved.error()}});
    return saved;
  }
  // Withdrawn consent also drops what was captured but not yet sent.
  sentry::SetEnabled(send);
  logging::Info("error reports consent changed", {{"send_error_reports", send}});
  return {};
}

// The exact values for diagnostics::Mask to hide, beyond what its patterns recognise. With nobody
// signed in the list is empty and the patterns work alone.
std::vector<std::string> App::sessionSecrets() {
  std::vector<std::string> known;
  if (auto c = Auth(); auto acct = c ? c->GetAccount() : std::nullopt) {
    known.insert(known.end(), {acct->Token.AccessToken, acct->Token.RefreshToken});
    for (const auto& p : acct->Profiles) known.insert(known.end(), {p.UUID, p.Username});
    // Added separately because the selected id need not match a profile in the list.
    if (acct->SelectedProfile) known.push_back(*acct->SelectedProfile);
  }
  return known;
}

std::string App::GetDiagnostics(double pixelRatio) {
  // Also the last line of the log's end below: the text shows how far the log reaches.
  logging::Info("gathering diagnostics");
  std::ostringstream s;
  s << "Orlith Launcher diagnostics, " << Now() << "\n\n";

  s << "[launcher]\nversion: " << build::Version() << "\nbranch: " << build::Branch()
    << "\nbuild: " << (build::IsDev() ? "dev" : "production") << ", " << build::GetPlatform().String()
    << (build::SelfUpdates() ? ", updates itself" : ", updated by the package manager") << "\n\n";

  utsname u{};
  ::uname(&u);
  s << "[system]\nos: " << OsName() << " (" << u.sysname << " " << u.release << " " << u.machine << ")\n"
    << "desktop: " << OrUnset(Getenv("XDG_CURRENT_DESKTOP")) << "\nsession: " << Session() << "\nscale: " << pixelRatio
    << " (GDK_SCALE " << OrUnset(Getenv("GDK_SCALE")) << ")\n\n";

  std::string channel = GetChannel();
  s << "[builds]\nchannel: " << (channel.empty() ? "(none)" : channel) << "\n";
  // No channel filter is passed, unlike in GetInstalledGames, so the scan is not narrowed to the
  // channels the profile is entitled to.
  for (const auto& g : buildscan::ScanInstalledGames())
    s << "installed: " << g.Channel << " " << g.Package << " " << g.Version << " in " << g.InstallDir << "\n";
  s << "\n[network]\nmode: " << net::Current() << "\n\n";

  s << "[settings]\nsend error reports: " << (GetSendErrorReports() ? "on" : "off") << "\nlanguage: " << GetLanguage()
    << "\nanimated background: " << (GetAnimatedBackground() ? "on" : "off")
    << "\nsigned in: " << (IsUserLoggedIn() ? "yes" : "no") << "\nstorage: " << orlith::StorageDir() << "\n\n";

  if (auto run = launch::LoadGameRun()) s << "[last game run]\n" << DescribeRun(*run) << "\n";

  s << "[log: last " << kLogLines << " lines of " << logging::LogFilePath() << "]\n"
    << diagnostics::LastLines(logging::LogFilePath(), kLogLines);

  // Masking runs once over the finished text, so it also covers paths, game output and log lines.
  // A section added after this point would not be masked.
  std::string text = diagnostics::Mask(s.str(), sessionSecrets());
  // The home directory names the player's system account.
  if (std::string home = Getenv("HOME"); home.size() > 1) {
    // Turns "/home/ann/.local" into "~/.local". The search resumes one character on, just past the
    // inserted tilde.
    for (size_t at = text.find(home); at != std::string::npos; at = text.find(home, at + 1))
      text.replace(at, home.size(), "~");
  }
  return text;
}

errors::Result<std::string> App::SaveDiagnostics(double pixelRatio) {
  // The name is fixed, so a new save replaces the previous one. Mode 0600 limits the file to its
  // owner.
  std::string path = orlith::StorageDir() + "/orlith-diagnostics.txt";
  if (auto saved = io::WriteAtomic(path, GetDiagnostics(pixelRatio), 0600); !saved) {
    logging::Error("error saving diagnostics", {{"error", saved.error()}});
    return errors::Fail(saved.error());
  }
  logging::Info("saved diagnostics", {{"path", path}});
  return path;
}

// Gives nullopt when there is no recorded run, the run was already dismissed or its end was not
// unexpected. An absent exit code or signal becomes JSON null, so the keys are there either way.
std::optional<nlohmann::json> App::GetLastGameCrash() {
  auto run = launch::LoadGameRun();
  if (!run || run->noticed || !run->Unexpected()) return std::nullopt;
  return nlohmann::json{{"ended_at", run->endedAt},
                        {"run_ms", run->runMillis},
                        {"exit_code", run->exitCode ? nlohmann::json(*run->exitCode) : nullptr},
                        {"signal", run->signal ? nlohmann::json(*run->signal) : nullptr}};
}

// Marks the run instead of deleting it, so GetDiagnostics can still describe it. With no run, or
// one already marked, it succeeds without writing.
errors::Result<void> App::DismissGameCrash() {
  auto run = launch::LoadGameRun();
  if (!run || run->noticed) return {};
  run->noticed = true;
  return launch::SaveGameRun(*run);
}

}  // namespace app
