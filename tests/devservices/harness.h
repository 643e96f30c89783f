// Runs orlith-devservices as a child process for integration tests: start it on free ports,
// wait for its ready line, drive its admin interface, walk its sign-in pages like a browser,
// and stop it. Later launcher tests use the same harness.
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "net/http/client.h"

namespace testsupport {

// A request without the designated-initialiser noise.
http::Request MakeRequest(std::string url, std::string method = "GET", std::string body = "");

struct DevServicesOptions {
  std::string dataDir;     // empty: a fresh temporary directory, removed at the end
  std::string contentDir;  // empty: none (no game content); see TestContentDir()
  int port = 0;            // 0: a free port
  std::vector<std::string> extraArgs;
};

// Content generated once per build directory by the devservices_content test fixture.
std::string TestContentDir();

class DevServicesProcess {
 public:
  // Starts the program and waits up to 20 seconds for "ready port=N admin=M ca=PATH".
  [[nodiscard]] static errors::Result<std::unique_ptr<DevServicesProcess>> Start(DevServicesOptions opts = {});
  ~DevServicesProcess();
  DevServicesProcess(const DevServicesProcess&) = delete;
  DevServicesProcess& operator=(const DevServicesProcess&) = delete;

  int Port() const { return port_; }
  int AdminPort() const { return adminPort_; }
  const std::string& CaFile() const { return ca_; }
  const std::string& DataDir() const { return dataDir_; }
  // "localhost:<port>": the base domain for endpoints::ResetForTest.
  std::string Domain() const { return "localhost:" + std::to_string(port_); }
  // "https://<label>.localhost:<port><path>".
  std::string Url(std::string_view label, std::string_view path) const;
  // A client trusting the services' CA that does not follow redirects.
  http::Client Client() const;

  // One admin command: `method` "GET", "POST" or "DELETE" on `path` with a JSON body.
  [[nodiscard]] errors::Result<nlohmann::json> Admin(const std::string& method, const std::string& path,
                                                     const nlohmann::json& body = nlohmann::json::object());
  [[nodiscard]] errors::Result<uint64_t> AddFault(const nlohmann::json& fault);
  [[nodiscard]] errors::Result<void> ClearFaults();

  // The demo password of `username`, from the data directory.
  std::string Password(const std::string& username) const;
  // Opens `authUrl` and walks the sign-in and consent pages as a browser would; returns the
  // Location of the final redirect (the accounts redirect page with code and state).
  [[nodiscard]] errors::Result<std::string> BrowserSignIn(const std::string& authUrl, const std::string& username,
                                                          const std::string& password, bool allow = true) const;

  // Everything the program wrote to standard error so far.
  std::string Log() const;
  // SIGTERM, then SIGKILL after 5 seconds; returns the exit status (-1 when killed). Idempotent.
  int Stop();

 private:
  DevServicesProcess() = default;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  int port_ = 0;
  int adminPort_ = 0;
  std::string ca_;
  std::string dataDir_;
  bool ownsDataDir_ = false;
};

}  // namespace testsupport
