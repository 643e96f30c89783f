// orlith-launcher: start-up, then the window until it closes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app/app.h"
#include "app/host/host.h"
#include "app/shell/icon.h"
#include "app/shell/shell.h"
#include "base/errors/errors.h"
#include "base/flag/flag.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "base/tasks/tasks.h"
#include "buildconfig.h"
#include "content_security_policy.h"
#include "install/launch/launch.h"
#include "net/sentry/sentry.h"
#include "selfupdate/selfupdate/selfupdate.h"
#include "system/build/build.h"
#include "system/instsettings/instsettings.h"
#include "system/legalfiles/legalfiles.h"
#include "system/logging/logging.h"
#include "system/orlith/orlith.h"

namespace launcher {
std::span<const shell::Asset> FrontendAssets();
}

namespace {

constexpr std::string_view kWatchGame = "-watch-game";

// The target this executable was built for, as the error reporter's environment.
constexpr const char* kTarget =
#if defined(__x86_64__)
    "linux/amd64";
#elif defined(__aarch64__)
    "linux/arm64";
#else
    "linux/unknown";
#endif

// Every thread is joined first: the page's commands and hooks, refreshers and child reapers
// (their runner stops them), then the error reporter once its queue is sent. GTK and WebKit
// keep state that is not meant to be torn down, so static destructors do not run.
[[noreturn]] void Exit(int status) {
  tasks::Default().Close();
  sentry::Flush(std::chrono::seconds(3));
  sentry::Close();
  logging::Close();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // The game's watcher: this executable again, started by Play, living as long as the game.
  // It sets up nothing of the launcher's.
  if (argc > 1 && std::string_view(argv[1]) == kWatchGame) {
    return launch::WatchGame(std::vector<std::string>(argv + 2, argv + argc));
  }

  // setenv races with getenv on other threads (libcurl's proxy lookup, the reporter's CA
  // bundle): before the launcher starts any.
  shell::PrepareEnvironment();

  // The application object outlives everything that runs on the shell's threads.
  static app::App& application = *new app::App();

  flag::FlagSet flags(argc > 0 ? argv[0] : "orlith-launcher");
  bool* testMode = flags.Bool("test", false, "Run in test mode");
  // WebDriver (WebKitWebDriver) starts the launcher with exactly the arguments its session
  // names, "--automation" among them. Known to every build so that a release build can say no.
  bool* automation = flags.Bool("automation", false, "Let WebDriver drive the window (development builds only)");
  // -start-pid, -source-exe, -dest-exe, -launcher-patchline, -sig, -launcher-version.
  selfupdate::Flags selfUpdateFlags(flags);

  if (!build::IsDev()) flags.SetUsage([] {});
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto parsed = flags.Parse(args); !parsed) {
    std::exit(errors::Is(parsed.error(), flag::ErrHelp()) ? 0 : 2);
  }
  // A release build refuses WebDriver before it sets anything up (the shell would refuse too).
  if (*automation && !build::IsDev()) {
    std::fprintf(stderr, "-automation: %s\n", shell::ErrAutomationRefused().Message().c_str());
    std::exit(2);
  }

  if (auto res = logging::Init(); !res) logging::Error("error initializing logging", {{"error", res.error()}});

  auto reporter = sentry::Init(sentry::Options{
      .dsn = buildconfig::kSentryDsn,
      .release = build::Version(),
      .dist = build::Branch(),
      .environment = kTarget,
      .beforeSend =
          [](nlohmann::json& event) {
            if (!event.contains("extra") || !event["extra"].is_object()) event["extra"] = nlohmann::json::object();
            application.PopulateSentryExtra(event["extra"]);
          },
  });
  if (!reporter) logging::Fatalf("error initializing error reporting: %v", reporter.error());
  // Before anything is captured: a player who said no is never reported on.
  sentry::SetEnabled(instsettings::Load().sendErrorReports);
  // Every package reports through report::Capture; only here does it meet the reporter.
  report::Connect({.capture = sentry::Capture,
                   .flush = [](std::chrono::milliseconds t) { sentry::Flush(t); },
                   .close = sentry::Close});

  if (build::Version().empty()) logging::Fatal("version not set, cannot start launcher");
  if (build::Branch().empty()) logging::Fatal("branch not set, cannot start launcher");

  logging::Info("starting orlith-launcher", {{"version", build::Version()}, {"branch", build::Branch()}});

  if (*testMode) Exit(0);

  // As the update helper this process replaces the old launcher, starts it and ends here.
  if (auto handedOver = selfupdate::Do(selfUpdateFlags.Values()); !handedOver) {
    sentry::Capture(handedOver.error());
    logging::Fatalf("error performing self-update: %v", handedOver.error());
  } else if (*handedOver) {
    Exit(0);
  }

  // Play starts the game through this same executable (see kWatchGame); /proc/self/exe
  // stays valid even after a self-update replaced the file.
  application.SetGameWatcher({"/proc/self/exe", std::string(kWatchGame)});

  // Never waits: a wrong clock is worth a warning, not a slower start.
  host::StartAsyncTimeSync();

  if (auto res = selfupdate::CleanupOldLauncher(); !res) {
    sentry::Capture(res.error());
    logging::Error("failed to clean up old launcher files", {{"error", res.error()}});
  }

  // A legal file that cannot be written does not keep the window from opening.
  for (const auto& [path, text] : {std::pair{legalfiles::ThirdPartyLicensesPath(), legalfiles::ThirdPartyLicenses()},
                                   std::pair{legalfiles::EULAPath(), legalfiles::EULA()}}) {
    if (auto res = legalfiles::Extract(path, text); !res) {
      sentry::Capture(res.error());
      logging::Error("failed to write legal file", {{"path", path}, {"error", res.error()}});
    }
  }

  shell::Options window{
      .title = "Orlith Launcher",
      .width = 1026,
      .height = 640,
      .frameless = true,
      .resizable = false,
      .background = {27, 38, 54, 1},
      .icon = shell::Icon(),
      .programName = buildconfig::kProgramName,
      .assets = launcher::FrontendAssets(),
      .contentSecurityPolicy = launcher::kContentSecurityPolicy,
      .onStartup = [](shell::Context c) { application.Startup(std::move(c)); },
      .onDomReady = [](shell::Context c) { application.DomReady(std::move(c)); },
      .bindings = application.Commands(),
      .instanceId = buildconfig::kInstanceUuid,
      .lockDir = orlith::StorageDir(),
      .buildType = build::IsDev() ? "dev" : "production",
      .debug = build::IsDev(),
      .automation = *automation,
  };
  if (auto res = shell::Run(std::move(window)); !res) {
    // A second launcher leaves quietly; the first one keeps its window.
    if (errors::Is(res.error(), shell::ErrAnotherInstance())) {
      logging::Info("another launcher is already running, exiting");
      Exit(1);
    }
    sentry::Capture(res.error());
    logging::Fatalf("error initializing application: %v", res.error());  // sends the report first
  }

  application.Shutdown();
  Exit(0);
}
