// The page side of the shell, injected at document start before the page's own scripts.
#include <nlohmann/json.hpp>
#include <string>

#include "app/shell/shell.h"

namespace shell {
namespace {

// Every message to the back end is one JSON text posted to the "orlith" handler, whose
// promise the shell settles. Rejections carry the back end's bare error text.
constexpr const char* kRuntime = R"JS((() => {
  'use strict';
  if (window.runtime && window.runtime.__orlith) return;
  const handler = window.webkit.messageHandlers.orlith;
  const post = (msg) => handler.postMessage(JSON.stringify(msg));
  const call = (name, args) =>
    post({ t: 'call', name, args }).catch((err) => {
      throw err && typeof err.message === 'string' ? err.message : String(err);
    });

  const listeners = new Map();
  const runtime = {
    __orlith: true,
    EventsOn(name, callback) {
      const entry = { callback };
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(entry);
      return () => {
        const list = listeners.get(name);
        const i = list ? list.indexOf(entry) : -1;
        if (i >= 0) list.splice(i, 1);
      };
    },
    EventsOff(name) {
      listeners.delete(name);
    },
    __emit(name, ...args) {
      const list = listeners.get(name);
      if (!list || list.length === 0) {
        console.debug(`event "${name}" has no listeners`);
        return;
      }
      for (const entry of list.slice()) {
        try {
          entry.callback(...args);
        } catch (err) {
          console.error(`listener of "${name}" failed:`, err);
        }
      }
    },
    LogDebug: (message) => post({ t: 'log', level: 'debug', message: String(message) }),
    LogInfo: (message) => post({ t: 'log', level: 'info', message: String(message) }),
    LogWarning: (message) => post({ t: 'log', level: 'warn', message: String(message) }),
    LogError: (message) => post({ t: 'log', level: 'error', message: String(message) }),
    WindowMinimise: () => post({ t: 'minimise' }),
    WindowStartDrag: () => post({ t: 'drag' }),
    Quit: () => post({ t: 'quit' }),
    BrowserOpenURL: (url) => post({ t: 'open', url: String(url) }),
    Environment: () => post({ t: 'environment' }),
    ClipboardSetText: (text) => post({ t: 'clipboard', text: String(text) }),
    // The names of the commands the shell has bound, sorted; for tests and diagnostics.
    BoundCommands: () => post({ t: 'commands' }),
  };
  Object.freeze(runtime);
  Object.defineProperty(window, 'runtime', { value: runtime, configurable: false, writable: false });

  const App = {};
  for (const name of __COMMANDS__) App[name] = (...args) => call(name, args);
  const app = Object.freeze({ App: Object.freeze(App) });
  Object.defineProperty(window, 'app', { value: app, configurable: false, writable: false });

  // DOMContentLoaded follows the page's own scripts, modules included, so the page has
  // subscribed to its events by then.
  document.addEventListener('DOMContentLoaded', () => post({ t: 'domready' }), { once: true });

  // A press on an element marked data-drag moves the window.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail > 1 || !(e.target instanceof Element)) return;
    if (e.target.closest('[data-drag]')) {
      e.preventDefault();
      runtime.WindowStartDrag();
    }
  }, true);
})();
)JS";

}  // namespace

// Fills the command names into a copy of kRuntime. BuildWindow calls this once, before the page
// loads, so a command bound later would get no function on window.app.App.
std::string RuntimeScript(const Bindings& bindings) {
  // Starts as an explicit array because a default json value is null. With no bindings the loop
  // must read "of []" and run zero times; "of null" would throw in the page before window.app is
  // defined and before the DOMContentLoaded listener is added, so domready would never be posted.
  nlohmann::json names = nlohmann::json::array();
  // Only the names go to the page. Each becomes a stub that posts its name and arguments, and
  // RunCommand looks the name up again in the bindings.
  for (const auto& [name, cmd] : bindings) names.push_back(name);
  std::string js = kRuntime;
  const std::string marker = "__COMMANDS__";
  // Names "Load" and "Save" give: for (const name of ["Load","Save"]). The marker must stay in
  // kRuntime, exactly once: without it find returns npos and replace throws std::out_of_range, and
  // a second one would be left unfilled. The final true escapes non-ASCII characters, so the JSON
  // is also a valid JavaScript literal. Unlike Dump in the GTK code, this uses the default strict
  // handler, so a name that is not valid UTF-8 throws.
  js.replace(js.find(marker), marker.size(), names.dump(-1, ' ', true));
  return js;
}

}  // namespace shell
