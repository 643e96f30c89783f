#include "app/app/app.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <system_error>

#include "base/io/io.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "base/tasks/tasks.h"
#include "net/download/download.h"
#include "net/http/client.h"
#include "net/net/mode.h"
#include "system/fork/fork.h"
#include "system/logging/logging.h"
#include "system/orlith/orlith.h"

namespace app {
namespace {

// Only notifications are kept for the page: the other events carry state that the start-up
// decision after "reload" reads afresh, and an "error" would be replaced by that decision's
// first view anyway.
constexpr std::string_view kHeldEvent = "notify";
// Far more than start-up ever sends; a page that never loads must not grow the list forever.
constexpr size_t kMaxHeldEvents = 64;

}  // namespace

App::App()
    : listen_([this](std::string_view name, const nlohmann::json& payload) { Emit(name, {payload}); }),
      signin_({.controller = [this] { return Auth(); },
               .loggedIn = [this] { initUser(); },
               .saved = [this] { ReloadLauncher("login_success"); },
               .failed = [this](const errors::Error& err) { FatalError(err); }}) {}

void App::Shutdown() {
  // First, so that nothing below (nor the task runner's close after it) waits for a server.
  http::EndProcessLifetime();
  signin_.Close();
  updates_.Cancel();
}

void App::SetLoopbackOptionsForTest(oauth::LoopbackOptions opts) { signin_.SetOptionsForTest(std::move(opts)); }

shell::Context App::Shell() {
  locking::MutexLock lk(ctxMu_);
  return ctx_;
}

void App::Startup(shell::Context c) {
  {
    locking::MutexLock lk(ctxMu_);
    ctx_ = std::move(c);
  }
  if (auto res = Init(); !res) {
    report::Capture(res.error());
    logging::Error("error during app initialization", {{"error", res.error()}});
    // Without its storage directory the launcher cannot do anything useful.
    report::Flush(std::chrono::seconds(3));
    logging::Close();
    std::_Exit(1);
  }
}

errors::Result<void> App::Init() {
  namespace fs = std::filesystem;
  // 0755 before the umask, and an existing directory keeps the mode its user gave it.
  if (auto made = io::MkdirAll(orlith::StorageDir()); !made) {
    return errors::Fail(errors::Wrap("unable to create storage directory", made.error()));
  }
  // Restores the signed-in account and, with a profile selected, the user's channel.
  TRY(initAuth());

  // Only kept downloads survive a restart; the first update check drops those no pending
  // update continues.
  download::Clean();
  loadDownloadLimit();

  logging::Info("app initialized");
  ready_.Send(true);
  ready_.Close();
  return {};
}

void App::DomReady(shell::Context c) {
  {
    locking::MutexLock lk(ctxMu_);
    if (!ctx_) ctx_ = std::move(c);
  }
  auto posted = tasks::Default().Post([this](std::stop_token st) {
    logging::Debug("frontend ready, waiting for backend");
    // Blocks until initialisation has finished (or the launcher is closing); once the channel
    // is closed it never blocks.
    auto [closing, cancel] = ctx::WithCancel(ctx::Context::Background());
    std::stop_callback onClose(st, cancel);
    ready_.Receive(closing);
    if (closing.Done()) return;
    logging::Debug("backend ready, notifying frontend");
    auto page = page_;
    shell::Context shell = Shell();
    locking::MutexLock lk(page->mu);
    ReloadLauncher("dom_ready");
    if (page->ready) return;
    page->ready = true;
    for (const auto& payload : page->held) shell.Emit(std::string(kHeldEvent), payload);
    page->held.clear();
  });
  if (!posted) logging::Debug("page-ready hook not run", {{"error", posted.error()}});
}

void App::Emit(std::string_view name, std::vector<nlohmann::json> args) {
  nlohmann::json payload(std::move(args));
  if (payload.is_null()) payload = nlohmann::json::array();
  // Progress arrives many times a second; logging it would drown the log.
  if (name != "update:status") logging::Info("emitting event", {{"name", name}, {"args", payload}});
  if (name == kHeldEvent) {
    locking::MutexLock lk(page_->mu);
    if (!page_->ready) {
      if (page_->held.size() < kMaxHeldEvents) {
        logging::Debug("holding event until the page is ready", {{"name", name}});
        page_->held.push_back(std::move(payload));
      } else {
        logging::Warn("dropping event for a page that is not ready", {{"name", name}});
      }
      return;
    }
    Shell().Emit(std::string(name), payload);
    return;
  }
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
  if (!extra.is_object()) extra = nlohmann::json::object();
  // Runs on the reporter's thread: only copies of the account and state are read. The saved
  // forms give the records' own keys; the tokens are left out.
  if (auto c = Auth(); auto acct = c ? c->GetAccount() : std::nullopt) {
    auto saved = nlohmann::json::parse(acct->Marshal());
    extra["account"] = {{"profiles", saved["profiles"]},
                        {"patchlines", saved["patchlines"]},
                        {"selected_profile", acct->SelectedProfile ? nlohmann::json(*acct->SelectedProfile) : nullptr},
                        {"selected_channel", acct->SelectedChannel ? nlohmann::json(*acct->SelectedChannel) : nullptr}};
  }
  if (auto env = Env()) {
    auto saved = nlohmann::json::parse(env->Marshal());
    extra["environment"] = {{"dependencies", saved.value("dependency_versions", nlohmann::json::object())},
                            {"offline_ready", env->OfflineReady()},
                            {"channel", env->Channel()}};
  }
  extra["launcher"] = {{"net_mode", net::Current()}, {"storage_dir", orlith::StorageDir()}};
  extra["installs"] = buildscan::ScanInstalledGames();
  extra["process"] = {{"elevated", forking::IsElevated()}, {"pid", static_cast<int64_t>(::getpid())}};
}

}  // namespace app
