/*
 * Runs the launcher's startup and carries events to the frontend. Startup stores the shell context
 * and runs Init, which prepares the storage directory and then signals ready_. DomReady waits for
 * that signal on its own thread before it emits the first reload. Every event goes through Emit,
 * which reads the context shared under ctxMu_.
 */
#include "app/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "errors/format.h"
#include "logging/log.h"
#include "logging/logging.h"
#include "net/mode.h"
#include "orlith/orlith.h"
#include "sentry/sentry.h"

namespace app {

App::App() : listen_([this](std::string_view name, const nlohmann::json& payload) { Emit(name, {payload}); }) {}

// Returns a copy taken under the lock, so callers use the context without holding ctxMu_.
shell::Context App::Shell() {
  std::lock_guard lk(ctxMu_);
  return ctx_;
}

void App::Startup(shell::Context c) {
  {
    std::lock_guard lk(ctxMu_);
    ctx_ = std::move(c);
  }
  if (auto res = Init(); !res) {
    sentry::Capture(res.error());
    logging::Error("error during app initialization", {{"error", res.error()}});
    // Without its storage directory the launcher cannot do anything useful.
    sentry::Flush(std::chrono::seconds(3));
    // _Exit runs no destructors or atexit handlers, so reports and logs must be flushed and closed
    // by hand first.
    logging::Close();
    std::_Exit(1);
  }
}

errors::Result<void> App::Init() {
  namespace fs = std::filesystem;
  const std::string& dir = orlith::StorageDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errors::Fail(errors::Errorf("unable to create storage directory: %w", errors::New(ec.message())));
  ::chmod(dir.c_str(), 0755);

  // Downloads never survive a restart.
  fs::remove_all(orlith::DownloadsDir(), ec);
  // A missing folder is not an error for remove_all; a real failure is only logged and startup
  // goes on.
  if (ec) logging::Warn("unable to flush download cache", {{"error", ec.message()}});

  logging::Info("app initialized");
  ready_.Send(true);
  ready_.Close();
  return {};
}

void App::DomReady(shell::Context c) {
  {
    std::lock_guard lk(ctxMu_);
    // A context already stored by Startup is kept.
    if (!ctx_) ctx_ = std::move(c);
  }
  // Waiting here would block the caller. The detached thread uses this, so the App must outlive
  // it.
  std::thread([this] {
    logging::Debug("frontend ready, waiting for backend");
    // Blocks until initialisation has finished; once the channel is closed it never blocks.
    ready_.Receive();
    logging::Debug("backend ready, notifying frontend");
    ReloadLauncher("dom_ready");
  }).detach();
}

void App::Emit(std::string_view name, std::vector<nlohmann::json> args) {
  nlohmann::json payload(std::move(args));
  if (payload.is_null()) payload = nlohmann::json::array();
  // Progress arrives many times a second; logging it would drown the log.
  if (name != "update:status") logging::Info("emitting event", {{"name", name}, {"args", payload}});
  Shell().Emit(std::string(name), payload);
}

void App::FatalError(const errors::Error& err) {
  logging::Info("emitting fatal error", {{"error", err}});
  Emit("error", err.Message());
}

void App::ReloadLauncher(std::string_view cause) {
  logging::Info("reloading launcher", {{"cause", cause}});
  Emit("reload");
}

void App::PopulateSentryExtra(nlohmann::json& extra) {
  // Indexing an array or scalar by key would throw, so such a value is replaced; an object keeps
  // its other keys.
  if (!extra.is_object()) extra = nlohmann::json::object();
  extra["launcher"] = {{"net_mode", net::Current()}, {"storage_dir", orlith::StorageDir()}};
  extra["process"] = {{"elevated", ::geteuid() == 0}, {"pid", static_cast<int64_t>(::getpid())}};
}

}  // namespace app
