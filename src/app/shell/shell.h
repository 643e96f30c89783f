// The launcher's desktop shell: one frameless WebKitGTK window showing the embedded interface,
// with the application's commands callable from the page and events sent back to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace shell {

// One embedded file, served at `path` (absolute, e.g. "/assets/index.js").
struct Asset {
  std::string_view path;
  std::string_view mime;
  std::span<const unsigned char> data;
};

// The file served for `path`: the asset itself, else index.html so that history-mode routes
// survive a page reload. Missing files under /assets/ stay missing: a chunk that is not there
// must fail as a script error, not load HTML.
const Asset* Resolve(std::span<const Asset> assets, std::string_view path);

// A command the page can call. `args` is the JSON array of the call's arguments; an empty
// optional resolves the page's promise without a value, an error rejects it with its text.
using Command = std::function<errors::Result<std::optional<nlohmann::json>>(const nlohmann::json& args)>;
using Bindings = std::map<std::string, Command, std::less<>>;

// What the hooks receive: the way back to the page.
class Context {
 public:
  using Sink = std::function<void(const std::string& name, const nlohmann::json& args)>;

  Context() = default;
  explicit Context(Sink sink) : sink_(std::move(sink)) {}

  // Sends event `name` with the payload values in `args` (a JSON array); nothing without a sink.
  void Emit(const std::string& name, const nlohmann::json& args) const {
    if (sink_) sink_(name, args);
  }
  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Options {
  std::string title;
  int width = 800;
  int height = 600;
  bool frameless = true;
  bool resizable = false;
  Color background;
  std::span<const unsigned char> icon;  // PNG; empty for none
  std::string programName;              // program name and WM_CLASS (the desktop file id); empty keeps GLib's default
  std::span<const Asset> assets;
  // Sent as the Content-Security-Policy of every embedded file; empty for none.
  std::string contentSecurityPolicy;

  // Each runs as a task of tasks::Default(): onStartup once, after the single-instance check
  // and while the window is being built; onDomReady after every load of the page, once its
  // own scripts have run (DOMContentLoaded).
  std::function<void(Context)> onStartup;
  std::function<void(Context)> onDomReady;

  // Exposed to the page as window.app.App.<name>(...args) -> Promise; each call runs as a task
  // of tasks::Default(), so one call may wait for another.
  Bindings bindings;

  // The single-instance lock: a session-bus name and a lock file in `lockDir` (when given);
  // empty for none.
  std::string instanceId;
  std::string lockDir;
  // Reported to the page by Environment() as buildType ("dev" or "production").
  std::string buildType = "production";
  // Developer aids: page console on standard output and the context menu.
  bool debug = false;
  // Lets WebDriver (WebKitWebDriver) drive the window: automation is allowed on the web
  // context and an automation session gets the one view. Only when buildType is "dev": Run
  // refuses it otherwise, so no player's launcher can be remote-controlled.
  bool automation = false;
};

// Run's error when another process holds the single-instance lock: nothing was shown and no
// hook ran.
const errors::Error& ErrAnotherInstance();

// Run's error when automation is asked of a build that is not "dev": nothing was shown.
const errors::Error& ErrAutomationRefused();

// Sets environment defaults for GTK, WebKit and JavaScriptCore (no GL in this process, no
// JIT), keeping any the user set, and keeps GTK from taking the user's number formatting.
// First thing in main: setenv is safe only while no other thread reads the environment.
void PrepareEnvironment();

// Opens the window and runs the GTK main loop on the calling thread until the window closes.
// Once per process, after PrepareEnvironment. Commands and hooks still running when it
// returns end with tasks::Default().Close().
errors::Result<void> Run(Options opts);

// Sends an event to the page from any thread. Dropped when no page is shown.
void Emit(std::string name, nlohmann::json args);

// Closes the window from any thread; Run then returns.
void Quit();

// The session-bus name that holds the single-instance lock for `instanceId`.
std::string LockName(std::string_view programName, std::string_view instanceId);

// Takes an exclusive lock on `path` (created when missing) held until the process ends; false
// when another process, or another open of the file, holds it.
errors::Result<bool> LockFile(const std::string& path);

// The page-side script injected before any of the page's own: window.runtime (events, log,
// window and browser operations, BoundCommands() asking the shell for its command names) and
// window.app.App with one function per command.
std::string RuntimeScript(const Bindings& bindings);

// The URL as handed to the system browser, parsed and written out again, or nothing when
// the page may not open it: only http and https with a plain host (no credentials) and
// mailto with addresses and at most a subject and a body; never whitespace, quotes or
// control characters. Bytes outside the URL syntax (non-ASCII, "<", "{" ...) come out
// percent-encoded, so the browser receives exactly what was checked.
std::optional<std::string> OpenableURL(std::string_view url);
bool IsOpenableURL(std::string_view url);

}  // namespace shell
