// orlith-launcher: start-up, then the window until it closes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "app/app.h"
#include "build/build.h"
#include "buildconfig.h"
#include "errors/errors.h"
#include "launcher/flag.h"
#include "logging/log.h"
#include "logging/logging.h"
#include "sentry/sentry.h"
#include "shell/icon.h"
#include "shell/shell.h"

namespace launcher {
// Parses the command line, brings up logging and then error reporting, checks the build's version
// and branch, and hands the shell one options struct. The order matters: the reporter is set up
// before the version checks, and test mode leaves after them but before any window is described.
// One application object links the parts, adding its data to error events, receiving the shell's
// start-up and DOM-ready callbacks and supplying the commands the frontend is bound to.
std::span<const shell::Asset> FrontendAssets();
}

namespace {

// The target this executable was built for, as the error reporter's environment.
constexpr const char* kTarget =
#if defined(__x86_64__)
    "linux/amd64";
#elif defined(__aarch64__)
    "linux/arm64";
#else
    "linux/unknown";
#endif

// Command threads may still be running when start-up ends; leave without running static
// destructors under them.
[[noreturn]] void Exit(int status) {
  // _Exit runs no atexit handlers and flushes no stdio buffers, so everything pending has to be
  // pushed out by hand first.
  sentry::Flush(std::chrono::seconds(3));
  logging::Close();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // The application object outlives everything that runs on the shell's threads.
  static app::App& application = *new app::App();

  flag::FlagSet flags(argc > 0 ? argv[0] : "orlith-launcher");
  bool* testMode = flags.Bool("test", false, "Run in test mode");

  if (!build::IsDev()) flags.SetUsage([] {});
  // Drops the program name; with argc 0 both ends are argv and the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto parsed = flags.Parse(args); !parsed) {
    // A request for help ends with status 0, any other parse error with 2.
    std::exit(errors::Is(parsed.error(), flag::ErrHelp()) ? 0 : 2);
  }

  // A failure here is only reported, and start-up goes on.
  if (auto res = logging::Init(); !res) logging::Error("error initializing logging", {{"error", res.error()}});

  auto reporter = sentry::Init(sentry::Options{
      .dsn = buildconfig::kSentryDsn,
      .release = build::Version(),
      .dist = build::Branch(),
      .environment = kTarget,
      .beforeSend =
          [](nlohmann::json& event) {
            // A missing, null or non-object "extra" is replaced with {}, so the application has an
            // object to fill.
            if (!event.contains("extra") || !event["extra"].is_object()) event["extra"] = nlohmann::json::object();
            application.PopulateSentryExtra(event["extra"]);
          },
  });
  if (!reporter) logging::Fatalf("error initializing error reporting: %v", reporter.error());

  if (build::Version().empty()) logging::Fatal("version not set, cannot start launcher");
  if (build::Branch().empty()) logging::Fatal("branch not set, cannot start launcher");

  logging::Info("starting orlith-launcher", {{"version", build::Version()}, {"branch", build::Branch()}});

  if (*testMode) Exit(0);

  // The callbacks need no capture because application is a static local.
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
      .onStartup = [](shell::Context c) { application.Startup(std::move(c)); },
      .onDomReady = [](shell::Context c) { application.DomReady(std::move(c)); },
      .bindings = application.Commands(),
      .instanceId = buildconfig::kInstanceUuid,
      .buildType = build::IsDev() ? "dev" : "production",
      .debug = build::IsDev(),
  };
  if (auto res = shell::Run(std::move(window)); !res) {
    // A second launcher leaves quietly; the first one keeps its window.
    if (errors::Is(res.error(), shell::ErrAnotherInstance())) {
      // Status 1 tells the caller no window was opened, yet nothing is sent to the error reporter.
      logging::Info("another launcher is already running, exiting");
      Exit(1);
    }
    sentry::Capture(res.error());
    logging::Fatalf("error initializing application: %v", res.error());
  }

  Exit(0);
}
