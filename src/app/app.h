// The one application object: the shell's start-up and page-ready hooks, the events sent to
// the interface, and the commands the interface calls.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/listen.h"
#include "ctx/channel.h"
#include "errors/errors.h"
#include "shell/shell.h"

namespace app {

class App {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start-up hook: keeps the shell context and initialises; a failure ends the process.
  void Startup(shell::Context c);
  // Page-ready hook: returns at once; "reload" follows as soon as initialisation is done.
  void DomReady(shell::Context c);

  // Sends event `name` with the payload values in order.
  void Emit(std::string_view name, std::vector<nlohmann::json> args = {});
  template <class... A>
  requires(sizeof...(A) > 0) void Emit(std::string_view name, const A&... args) {
    Emit(name, std::vector<nlohmann::json>{nlohmann::json(args)...});
  }
  // Shows the interface's error view with the error's text.
  void FatalError(const errors::Error& err);
  // Brings the interface back through its start-up decision.
  void ReloadLauncher(std::string_view cause);

  // Fills the extra data of an outgoing error report.
  void PopulateSentryExtra(nlohmann::json& extra);

  // The commands the page can call.
  shell::Bindings Commands();

  const AppListen& Listener() const { return listen_; }

 private:
  errors::Result<void> Init();
  shell::Context Shell();

  std::mutex ctxMu_;
  shell::Context ctx_;
  ctx::Channel<bool> ready_{1};
  AppListen listen_;
};

}  // namespace app
