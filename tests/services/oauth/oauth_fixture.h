// A token endpoint on a real TLS server for the OAuth tests, recording what it was sent.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "services/oauth/oauth.h"
#include "support/server.h"

namespace oauthtest {

// The handler runs on the server's threads while the test thread calls the accessors, so mu_
// guards both seen_ and reply_.
class TokenEndpoint {
 public:
  struct Seen {
    httplib::Params form;
    std::string authorization;
  };
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;

  TokenEndpoint() {
    server_.Routes().Post("/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        // The lock covers only the recording and the copy of the reply. The reply itself runs
        // unlocked, so one that blocks does not hold up Requests or SetReply.
        std::lock_guard lk(mu_);
        seen_.push_back({req.params, req.get_header_value("Authorization")});
        reply = reply_;
      }
      // With no reply set, each request succeeds with a renewable one-hour token.
      if (reply == nullptr)
        return Json(
            res, 200,
            R"({"access_token":"access-new","token_type":"bearer","refresh_token":"refresh-new","expires_in":3600})");
      reply(req, res);
    });
    server_.Start();
  }

  static void Json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }

  oauth::Config Config(std::chrono::milliseconds timeout = std::chrono::seconds(2)) const {
    // The URLs carry the port the server was bound to, which is known because the constructor has
    // already called Start.
    oauth::Config cfg;
    cfg.ClientID = "orlith-launcher";
    cfg.AuthURL = server_.Url("oauth.accounts.localhost") + "/oauth2/auth";
    cfg.TokenURL = server_.Url("oauth.accounts.localhost") + "/oauth2/token";
    cfg.RedirectURL = server_.Url("accounts.localhost") + "/consent/client";
    cfg.Scopes = {"openid", "offline", "auth:launcher"};
    cfg.CaBundle = testsupport::CaFile();
    cfg.Timeout = timeout;
    return cfg;
  }

  // Applies to requests that arrive later; an empty function brings the default success answer
  // back.
  void SetReply(Reply r) {
    std::lock_guard lk(mu_);
    reply_ = std::move(r);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t Calls() const { return Requests().size(); }
  testsupport::HttpServer& Server() { return server_; }

  // The client identifier, wherever the client chose to send it.
  static std::string ClientId(const Seen& s) {
    // Falls back to the whole Authorization header, undecoded, so the result is good for an
    // emptiness check rather than for comparing identifiers.
    if (auto it = s.form.find("client_id"); it != s.form.end()) return it->second;
    return s.authorization;
  }

 private:
  testsupport::HttpServer server_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  Reply reply_;
};

// An absent key and a key with an empty value both give "".
inline std::string FormValue(const TokenEndpoint::Seen& s, const std::string& key) {
  auto it = s.form.find(key);
  return it == s.form.end() ? std::string() : it->second;
}

}  // namespace oauthtest
