/*
 * Registers four GET routes on an in-process server and answers them from JSON values and byte
 * strings that a test sets beforehand or swaps while the server runs. The route handlers and the
 * setters share that data under one mutex. Construction starts the server and then points the
 * endpoints at its port, and destruction undoes both. The home directory and CA variable are set
 * up before any test body runs, and sign-in then goes through a real auth controller.
 */
#include "install/pkg/services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "services/endpoints/endpoints.h"
#include "services/oauth/oauth.h"
#include "support/env.h"

namespace pkgtest {

namespace fs = std::filesystem;

const std::string& Home() {
  // Removed at exit, however the tests ended.
  static const std::string& home = testsupport::DataHome("pkg-test");
  // A function-local static, so the variable is set once, after the data home exists, even if
  // another file's initializer calls this first.
  static const bool trusted = ::setenv("ORLITH_LAUNCHER_CA_BUNDLE", testsupport::CaFile().c_str(), 1) == 0;
  (void)trusted;
  return home;
}

namespace {
// Forces the setup during static initialization, before any test body runs.
const std::string kInit = Home();
}

Services::Services() {
  auto& r = server_.Routes();
  r.Get("/my-account/get-launcher-data", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(mu_);
    // The extra braces around the profile make "profiles" a list holding one object.
    nlohmann::json body = {
        {"owner", "tester"},
        {"profiles", {{{"username", "tester"}, {"uuid", "u-1"}, {"entitlements", nlohmann::json::array()}}}},
        {"patchlines", lines_}};
    res.set_content(body.dump(), "application/json");
  });
  r.Get(R"(/patches/([^/]+)/([^/]+)/([^/]+)/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    planRequests++;
    // Sleeps before taking the mutex, so a delayed plan blocks neither the setters nor the other
    // routes. The request is already counted by then.
    if (planDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(planDelayMs.load()));
    std::lock_guard lk(mu_);
    lastPlanPath_ = req.path;
    if (planStatus != 200) {
      res.status = planStatus;
      res.set_content("{\"error\":\"plan service failed\"}", "application/json");
      return;
    }
    nlohmann::json steps = nlohmann::json::array();
    // Iterates over copies: steps_ keeps the bare names, so a second request does not prefix an
    // already expanded URL. Each step needs string "pwr" and "sig" values, as the conversion
    // throws on null.
    for (auto s : steps_) {
      s["pwr"] = StaticUrl(s["pwr"]);
      s["sig"] = StaticUrl(s["sig"]);
      steps.push_back(s);
    }
    res.set_content(nlohmann::json{{"steps", steps}, {"extra", 1}}.dump(), "application/json");
  });
  r.Get(R"(/version/([^/]+)/jre\.json)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    auto it = manifests_.find(req.matches[1]);
    if (it == manifests_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second.dump(), "application/json");
  });
  r.Get(R"(/static/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    // Needs no SetFile entry. At 16384 bytes per 20 ms, the 64 MiB take 4096 pieces, or at least
    // 81 seconds.
    if (name.starts_with("slow/")) {
      // A trickle until the server stops.
      res.set_content_provider(size_t{64} << 20, "application/octet-stream",
                               [this](size_t, size_t, httplib::DataSink& sink) {
                                 if (stopping_) return false;
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 std::string piece(16384, 's');
                                 return sink.write(piece.data(), piece.size());
                               });
      return;
    }
    std::lock_guard lk(mu_);
    auto it = files_.find(name);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  server_.Start();
  endpoints::ResetForTest("localhost:" + std::to_string(server_.Port()));
}

Services::~Services() {
  // Set before stopping the server, so a slow transfer ends at its next piece instead of running
  // on.
  stopping_ = true;
  server_.Stop();
  endpoints::ResetForTest();
}

std::string Services::StaticUrl(const std::string& name) const {
  return server_.Url("launcher.localhost") + "/static/" + name;
}
void Services::SetFile(const std::string& name, std::string data) {
  std::lock_guard lk(mu_);
  files_[name] = std::move(data);
}
void Services::SetPatchlines(nlohmann::json lines) {
  std::lock_guard lk(mu_);
  lines_ = std::move(lines);
}
void Services::SetPlan(nlohmann::json steps) {
  std::lock_guard lk(mu_);
  steps_ = std::move(steps);
}
void Services::SetManifest(const std::string& channel, nlohmann::json manifest) {
  std::lock_guard lk(mu_);
  manifests_[channel] = std::move(manifest);
}
std::string Services::lastPlanPath() const {
  std::lock_guard lk(mu_);
  return lastPlanPath_;
}

std::unique_ptr<auth::Controller> Services::SignIn() {
  oauth::Config cfg = oauth::DefaultConfig();
  cfg.CaBundle = testsupport::CaFile();
  auto c = std::make_unique<auth::Controller>(Home() + "/account.dat", cfg);
  oauth::Token t;
  t.AccessToken = "access-token";
  t.RefreshToken = "refresh-token";
  auto ok = c->Login(t);
  // A non-fatal check, because gtest's fatal assertions need a function returning void.
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
  return c;
}

}  // namespace pkgtest
