// Loopback servers for integration tests: cpp-httplib over TLS (with the build directory's
// test CA) or plain HTTP, and a raw TCP server for replies no HTTP server would send.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// Files made once per build directory by gen-test-certs.sh.
std::string CaFile();
std::string CertFile();
std::string KeyFile();

// Service host names that the server certificate lists (all resolve to 127.0.0.1 in libcurl).
inline const std::vector<std::string> kServiceHosts = {
    "account-data.localhost", "sessions.localhost",     "oauth.accounts.localhost", "accounts.localhost",
    "launcher.localhost",     "connectivity.localhost", "clock.localhost"};

class HttpServer {
 public:
  enum class Tls { On, Off };
  explicit HttpServer(Tls tls = Tls::On);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Register handlers here before Start.
  httplib::Server& Routes() { return *server_; }
  // Binds 127.0.0.1:`port` (0 picks a free one) and serves on a thread; returns the port.
  // Fails the current test (and returns 0) when the port cannot be bound.
  int Start(int port = 0);
  // Wakes handlers blocked in Hang, stops serving and joins the thread. Idempotent.
  void Stop();

  int Port() const { return port_; }
  // "https://<host>:<port>" (or http), e.g. Url("account-data.localhost").
  std::string Url(std::string_view host = "127.0.0.1") const;
  // For handlers that must not answer: blocks until Stop or `limit`.
  void Hang(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

// Accepts plain TCP connections on 127.0.0.1 and hands each socket to `handler` on its own
// thread; the socket is closed when the handler returns.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> handler);
  ~RawServer();
  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Reads the request head (up to the blank line) from `fd`.
  static std::string ReadRequestHead(int fd);
  static void WriteAll(int fd, std::string_view data);

 private:
  std::function<void(int)> handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// An HTTP proxy that serves only CONNECT: it answers "200 Connection established" and then
// relays bytes both ways until either side closes. Every tunnel leads to 127.0.0.1 on the
// port asked for, whatever host the CONNECT names.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  // "http://127.0.0.1:<port>", for https_proxy.
  std::string Url() const { return server_->Url(); }
  // Tunnels opened so far.
  int Tunnels() const { return tunnels_; }

 private:
  void Serve(int fd);

  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  std::unique_ptr<RawServer> server_;
};

}  // namespace testsupport
