// A small W3C WebDriver client for GUI tests: starts WebKitWebDriver on a free loopback port
// and drives one session of a program built for automation (the launcher started with
// --automation), over plain HTTP on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace httplib {
class Client;
}

namespace testsupport {

class WebDriver {
 public:
  // What WebKitWebDriver starts for a session: `binary` with exactly `args` (it adds nothing
  // for a binary of our own), in the driver's environment plus `env`.
  struct Options {
    std::string binary;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
  };

  // Starts the driver and opens a session; the program is running when this returns.
  static errors::Result<std::unique_ptr<WebDriver>> Start(Options opts);
  // Deletes the session, then ends the driver and anything it started that still runs.
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // A command of the session: `method` on /session/<id><path>. Returns the reply's "value";
  // a WebDriver error becomes an error "<error>: <message>".
  errors::Result<nlohmann::json> Command(const std::string& method, const std::string& path,
                                         const nlohmann::json& body = nlohmann::json::object());

  // Runs `script` as a function body in the page (a returned promise is awaited).
  errors::Result<nlohmann::json> Execute(const std::string& script, nlohmann::json args = nlohmann::json::array());
  // Polls `script` until it returns a truthy value, which is returned; the last error or
  // "timed out" otherwise.
  errors::Result<nlohmann::json> WaitFor(const std::string& script, std::chrono::milliseconds timeout);

  // Elements by CSS selector, as WebDriver element ids.
  errors::Result<std::string> Find(const std::string& css);
  errors::Result<std::string> WaitForElement(const std::string& css, std::chrono::milliseconds timeout);
  // The element `script` returns (e.g. a button picked by its text); polled like WaitFor.
  errors::Result<std::string> WaitForElementFrom(const std::string& script, std::chrono::milliseconds timeout);
  errors::Result<std::string> Text(const std::string& element);
  errors::Result<nlohmann::json> Property(const std::string& element, const std::string& name);
  errors::Result<void> Click(const std::string& element);
  // Presses and releases each key in turn (WebDriver key codes, e.g. "\uE004" for Tab).
  errors::Result<void> Keys(const std::vector<std::string>& keys);

  // The viewport as PNG bytes.
  errors::Result<std::string> Screenshot();

  // Processes the driver started (the program under test), by id.
  std::vector<pid_t> Programs() const;

 private:
  WebDriver() = default;
  errors::Result<nlohmann::json> Request(const std::string& method, const std::string& path, const nlohmann::json* body,
                                         std::chrono::milliseconds timeout);

  pid_t driver_ = -1;
  int port_ = 0;
  std::string session_;
  std::chrono::milliseconds timeout_{};
  std::unique_ptr<httplib::Client> http_;
};

// The dimensions and number of distinct colours of a PNG image: enough to tell a rendered
// window from a blank one.
struct PngSummary {
  int width = 0;
  int height = 0;
  size_t colours = 0;
};
errors::Result<PngSummary> SummarizePng(const std::string& png);

// Takes a screenshot of `wd`'s window, keeps it as `<dir>/<name>.png` and summarises it.
errors::Result<PngSummary> KeepScreenshot(WebDriver& wd, const std::string& dir, const std::string& name);

}  // namespace testsupport
