// orlith-devservices: every publisher service the launcher talks to, over HTTPS on
// 127.0.0.1, told apart by the Host header's label; plus an admin interface on its own
// loopback port that tests use to inject faults and move state.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/errors.h"
#include "catalog.h"
#include "certs.h"
#include "faults.h"
#include "store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace devservices {

struct Options {
  int port = 18443;  // 0 picks a free port
  int adminPort = 18444;
  std::string dataDir;     // certificates, demo accounts
  std::string contentDir;  // generated demo content; default <data>/content
  // The host part of the base domain; services are https://<label>.<domainHost>:<port>.
  std::string domainHost = "localhost";
};

// Host labels the services answer to: the launcher's five services, and the connectivity and
// clock references that test and demo builds point their probes at.
const std::vector<std::string>& ServiceLabels();

// Set while a request is served under a "changed" fault: its file answers as if replaced.
extern thread_local bool tChangedFile;
// Makes the server answer a range request with the whole body (status 200).
void ForgetRanges(const httplib::Request& req);

// One request as the admin interface reports it (secrets masked).
struct LoggedRequest {
  uint64_t seq = 0;
  std::string method, host, path, query;
  int status = 0;
  std::string userAgent, launcherVersion, launcherBranch, range;
  // Body bytes handed to the connection so far (a streamed body counts as it goes).
  std::shared_ptr<std::atomic<uint64_t>> sent;
};

class Services {
 public:
  explicit Services(Options opts);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Makes certificates and accounts, loads the content, binds both ports and starts serving.
  [[nodiscard]] errors::Result<void> Start();
  // Stops both servers, releases hanging requests and joins the threads. Idempotent.
  void Stop();

  int Port() const { return port_; }
  int AdminPort() const { return adminPort_; }
  const std::string& CaFile() const { return certs_.ca; }
  // "localhost:<port>": the base domain a launcher build must use to reach these services.
  std::string Domain() const;
  std::string Url(const std::string& label, const std::string& path) const;

 private:
  friend struct Handlers;
  [[nodiscard]] errors::Result<void> LoadState();
  void ConfigureServer();
  [[nodiscard]] errors::Result<void> Listen();
  void Dispatch(const httplib::Request& req, httplib::Response& res);
  void Serve(const httplib::Request& req, httplib::Response& res);
  void Record(const httplib::Request& req, const httplib::Response& res, std::shared_ptr<std::atomic<uint64_t>> sent);
  void Route(const std::string& label, const httplib::Request& req, httplib::Response& res);
  void LogRequest(const httplib::Request& req, const httplib::Response& res);
  void RegisterAdmin();
  std::chrono::system_clock::time_point Now() const;

  Options opts_;
  CertPaths certs_;
  std::unique_ptr<Store> store_;
  Catalog catalog_;
  Faults faults_;
  std::string staticRoot_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<httplib::Server> admin_;
  std::jthread serveThread_;
  std::jthread adminThread_;
  int port_ = 0;
  int adminPort_ = 0;
  std::atomic<int64_t> clockOffsetSec_{0};

  // Envelopes the error reporter posted, oldest first, until the admin clears them.
  std::mutex reportsMu_;
  std::vector<std::string> errorReports_;

  std::mutex logMu_;
  std::vector<LoggedRequest> requests_;  // the most recent ones, for the admin interface
  uint64_t nextSeq_ = 1;
  std::once_flag stopOnce_;
};

}  // namespace devservices
