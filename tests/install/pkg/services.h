// A small stand-in for the publisher's services on one HTTPS port: the account's launcher
// data, patch plans (counted, with a settable delay and status), Java manifests and static
// files, plus a signed-in auth controller against it.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "services/auth/controller.h"
#include "support/server.h"

namespace pkgtest {

// Storage paths are fixed on first use: the data home and the trusted CA come first.
const std::string& Home();

class Services {
 public:
  Services();
  ~Services();

  std::string StaticUrl(const std::string& name) const;
  void SetFile(const std::string& name, std::string data);
  void SetPatchlines(nlohmann::json lines);
  // Steps answered for any plan request ("pwr"/"sig" names become static URLs).
  void SetPlan(nlohmann::json steps);
  void SetManifest(const std::string& channel, nlohmann::json manifest);

  std::atomic<int> planRequests = 0;
  std::atomic<int> planStatus = 200;
  std::atomic<int> planDelayMs = 0;
  std::string lastPlanPath() const;

  // Signs in (fetching the launcher data); the controller is new each call.
  std::unique_ptr<auth::Controller> SignIn();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, nlohmann::json> manifests_;
  nlohmann::json lines_ = nlohmann::json::object();
  nlohmann::json steps_ = nlohmann::json::array();
  std::string lastPlanPath_;
  std::atomic<bool> stopping_ = false;
  testsupport::HttpServer server_;
};

}  // namespace pkgtest
