// The admin interface: plain HTTP on its own loopback port, JSON in and out. It is a separate
// server, so no service host name can reach it.
#include <httplib.h>

#include "base/logging/log.h"
#include "services.h"

namespace devservices {
namespace {

// Sets status and body afresh, so Guard can still answer with it after a handler threw part way.
void Reply(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump() + "\n", "application/json");
}

// The request's JSON object (an empty body reads as {}), or a 400 answer.
std::optional<nlohmann::json> Body(const httplib::Request& req, httplib::Response& res) {
  if (req.body.empty()) return nlohmann::json::object();
  // With exceptions switched off, a syntax error comes back as a discarded value, so one test
  // below covers both bad syntax and valid JSON of another kind, such as [1].
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    Reply(res, 400, {{"error", "the body must be a JSON object"}});
    return std::nullopt;
  }
  return j;
}

// A missing key and a value of another type both read as nullopt. The contains test must come
// first, because operator[] on a const object may not be used with a missing key.
std::optional<std::string> OptString(const nlohmann::json& j, const char* key) {
  if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return std::nullopt;
}

// Admin handlers turn malformed values into 400s instead of failing the request thread.
template <class F>
auto Guard(F f) {
  // The server keeps the returned lambda after RegisterAdmin returns, so f is captured by value.
  // It is const in there, so a handler must not be a mutable lambda.
  return [f](const httplib::Request& req, httplib::Response& res) {
    try {
      f(req, res);
    } catch (const nlohmann::json::exception& e) {
      // For example, {"newest": "7"} makes get<int>() throw a type error, whose text becomes the
      // answer.
      Reply(res, 400, {{"error", e.what()}});
    }
  };
}

}  // namespace

// The handlers capture this, so the Services object must outlive the serving of admin_. They run
// on the server's threads, hence the locks around the reports and the request log.
void Services::RegisterAdmin() {
  auto& a = *admin_;
  a.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, {{"ok", true}, {"port", port_}, {"domain", Domain()}, {"ca", certs_.ca}});
  });

  a.Get("/error-reports", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(reportsMu_);
    Reply(res, 200, {{"reports", errorReports_}});
  });
  a.Delete("/error-reports", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(reportsMu_);
    errorReports_.clear();
    Reply(res, 200, {{"ok", true}});
  });

  a.Get("/faults", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::json list = nlohmann::json::array();
    // List returns a copy, so the fault lock is not held while the JSON is built.
    for (const auto& f : faults_.List()) list.push_back(FaultToJson(f));
    Reply(res, 200, {{"faults", list}});
  });
  a.Post("/faults", Guard([this](const httplib::Request& req, httplib::Response& res) {
           auto body = Body(req, res);
           // Body has already written the 400 answer, so returning is enough. The other POST
           // handlers rely on the same.
           if (!body) return;
           auto f = FaultFromJson(*body);
           if (!f) return Reply(res, 400, {{"error", f.error().Message()}});
           // The id returned here is the one that DELETE /faults/<id> takes.
           uint64_t id = faults_.Add(*f);
           logging::Info("fault added", {{"id", id}, {"host", f->host}, {"path", f->path}});
           Reply(res, 200, {{"id", id}});
         }));
  a.Delete("/faults", [this](const httplib::Request&, httplib::Response& res) {
    faults_.Clear();
    Reply(res, 200, {{"ok", true}});
  });
  // The group captures the id's digits. An id that is not in the list removes nothing and is still
  // answered with ok.
  a.Delete(R"(/faults/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    faults_.Clear(std::stoull(req.matches[1]));
    Reply(res, 200, {{"ok", true}});
  });

  a.Post("/revoke", Guard([this](const httplib::Request& req, httplib::Response& res) {
           auto body = Body(req, res);
           if (!body) return;
           int n = store_->RevokeUser(OptString(*body, "username"));
           logging::Info("tokens revoked", {{"families", n}});
           Reply(res, 200, {{"revoked", n}});
         }));
  a.Post("/expire", Guard([this](const httplib::Request& req, httplib::Response& res) {
           auto body = Body(req, res);
           if (!body) return;
           Reply(res, 200, {{"expired", store_->ExpireAccess(OptString(*body, "username"))}});
         }));
  a.Post("/config", Guard([this](const httplib::Request& req, httplib::Response& res) {
           auto body = Body(req, res);
           if (!body) return;
           // Both values are read before SetTtls runs, so a malformed second one leads to a 400
           // with neither applied. A key that is absent is passed on as nullopt.
           std::optional<std::chrono::seconds> at, rt;
           if (body->contains("access_token_ttl"))
             at = std::chrono::seconds((*body)["access_token_ttl"].get<int64_t>());
           if (body->contains("refresh_token_ttl"))
             rt = std::chrono::seconds((*body)["refresh_token_ttl"].get<int64_t>());
           store_->SetTtls(at, rt);
           Reply(res, 200, {{"ok", true}});
         }));
  a.Post("/patchline", Guard([this](const httplib::Request& req, httplib::Response& res) {
           auto body = Body(req, res);
           if (!body) return;
           auto channel = OptString(*body, "channel");
           if (!channel || channel->empty()) return Reply(res, 400, {{"error", "channel is required"}});
           std::optional<int> newest;
           // An absent or null newest stays nullopt, which makes SetNewest drop the override. A
           // value of another type throws and becomes a 400.
           if (body->contains("newest") && !(*body)["newest"].is_null()) newest = (*body)["newest"].get<int>();
           catalog_.SetNewest(*channel, newest, OptString(*body, "buildVersion"));
           // In the log, -1 marks an override that was taken away.
           logging::Info("patchline set", {{"channel", *channel}, {"newest", newest ? *newest : -1}});
           Reply(res, 200, {{"ok", true}});
         }));
  a.Post("/clock", Guard([this](const httplib::Request& req, httplib::Response& res) {
           auto body = Body(req, res);
           if (!body) return;
           // A body without the key sets the offset to 0, so an empty POST undoes an earlier
           // shift.
           clockOffsetSec_ = body->value("offset_seconds", int64_t{0});
           Reply(res, 200, {{"offset_seconds", clockOffsetSec_.load()}});
         }));

  a.Get("/requests", [this](const httplib::Request& req, httplib::Response& res) {
    // Text that is not a number parses as 0, the same as leaving the parameter out.
    uint64_t since = req.has_param("since") ? std::strtoull(req.get_param_value("since").c_str(), nullptr, 10) : 0;
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard lock(logMu_);
    for (const auto& r : requests_) {
      // The bound is exclusive: since=5 lists from 6 on, so a client can pass the last seq it saw
      // and get only newer requests.
      if (r.seq <= since) continue;
      // The byte count sits behind a pointer that may be null, which is reported as 0; otherwise
      // it is the count at this moment.
      list.push_back({{"seq", r.seq},
                      {"method", r.method},
                      {"host", r.host},
                      {"path", r.path},
                      {"query", r.query},
                      {"status", r.status},
                      {"user_agent", r.userAgent},
                      {"launcher_version", r.launcherVersion},
                      {"launcher_branch", r.launcherBranch},
                      {"range", r.range},
                      {"bytes_sent", r.sent ? r.sent->load() : 0}});
    }
    Reply(res, 200, {{"requests", list}});
  });
  a.Delete("/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(logMu_);
    requests_.clear();
    Reply(res, 200, {{"ok", true}});
  });
}

}  // namespace devservices
