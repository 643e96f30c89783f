// Browser sign-in: one loopback attempt at a time, its serving and waiting tasks, and the
// hand-over of the token to the auth controller.
#include "app/app/app.h"
#include "base/errors/format.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "base/tasks/tasks.h"
#include "net/http/client.h"

namespace app {

void App::Shutdown() {
  // First, so that nothing below (nor the task runner's close after it) waits for a server.
  http::EndProcessLifetime();
  std::shared_ptr<oauth::Loopback> attempt;
  {
    std::lock_guard lk(loopbackMu_);
    attempt = std::move(loopback_);
  }
  if (attempt) attempt->Close();
  updates_.Cancel();
}

App::~App() {
  std::shared_ptr<oauth::Loopback> attempt;
  {
    std::lock_guard lk(loopbackMu_);
    attempt = std::move(loopback_);
  }
  if (attempt) attempt->Close();
  std::unique_lock lk(signinMu_);
  signinCv_.wait(lk, [this] { return signinTasks_ == 0; });
}

void App::SetLoopbackOptionsForTest(oauth::LoopbackOptions opts) {
  std::lock_guard lk(loopbackMu_);
  loopbackOpts_ = std::move(opts);
}

errors::Result<std::string> App::GenerateOauthURL() {
  std::lock_guard lk(loopbackMu_);
  if (!loopback_) {
    if (auto r = initLoopback(); !r)
      return errors::Fail(errors::Errorf("error initializing loopback server: %w", r.error()));
  }
  return loopback_->URL();
}

void App::forgetLoopback(const std::shared_ptr<oauth::Loopback>& lb) {
  std::lock_guard lk(loopbackMu_);
  // Sign-out or a newer attempt may already have replaced it.
  if (loopback_ == lb) loopback_.reset();
}

// Called with loopbackMu_ held.
errors::Result<void> App::initLoopback() {
  logging::Debug("initializing loopback");
  auto lb = oauth::Loopback::New(loopbackOpts_);
  if (!lb) {
    logging::Error("error initializing loopback server", {{"error", lb.error()}});
    return errors::Fail(lb.error());
  }
  std::shared_ptr<oauth::Loopback> attempt = *lb;
  auto served = tasks::Default().Post([attempt] {
    logging::Debug("loopback server starting");
    if (auto r = attempt->Serve(); !r) logging::Error("error starting loopback server", {{"error", r.error()}});
  });
  if (!served) {
    attempt->Close();
    return errors::Fail(served.error());
  }
  {
    std::lock_guard lk(signinMu_);
    signinTasks_++;
  }
  auto waited = tasks::Default().Post([this, attempt] {
    // Lets the destructor know when this task no longer touches the application.
    struct Done {
      App* app;
      ~Done() {
        std::lock_guard lk(app->signinMu_);
        if (--app->signinTasks_ == 0) app->signinCv_.notify_all();
      }
    } done{this};
    logging::Debug("waiting for loopback result");
    auto token = attempt->Wait();
    logging::Info("loopback result received", {{"has_token", token.has_value()},
                                               {"error", token ? std::optional<errors::Error>() : token.error()}});
    attempt->Close();
    forgetLoopback(attempt);
    if (!token) {
      // Sign-out closed the attempt: nobody is waiting for its outcome any more.
      if (errors::Is(token.error(), ctx::ErrCanceled())) return;
      logging::Error("error in loopback result", {{"error", token.error()}});
      if (!errors::Is(token.error(), oauth::ErrTimeout())) report::Capture(token.error());
      FatalError(token.error());
      return;
    }
    auto controller = Auth();
    if (!controller) return;
    if (auto r = controller->Login(*token); !r) {
      logging::Printf("error during login: %v", r.error().Message());
      report::Capture(r.error());
      FatalError(r.error());
      return;
    }
    initUser();
    controller->SaveAccount("login_success");
    ReloadLauncher("login_success");
  });
  if (!waited) {
    {
      std::lock_guard lk(signinMu_);
      signinTasks_--;
    }
    // The serving task ends once the attempt closes.
    attempt->Close();
    return errors::Fail(waited.error());
  }
  loopback_ = attempt;
  return {};
}

}  // namespace app
