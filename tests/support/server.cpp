/*
 * Runs real servers on the loopback address for tests, at three levels. HttpServer wraps an HTTP
 * library with its accept loop on a thread of its own; RawServer hands each accepted socket to a
 * handler on a new thread; ConnectProxy uses a RawServer to tunnel CONNECT requests. Shutdown
 * follows one pattern: a stop flag is set first, then waiting code notices it, and only then are
 * the threads joined. Handlers must therefore return in the end, or the destructors block.
 */
#include "support/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

std::string CaFile() { return std::string(ORLITH_TEST_CERT_DIR) + "/ca.pem"; }
std::string CertFile() { return std::string(ORLITH_TEST_CERT_DIR) + "/server.pem"; }
std::string KeyFile() { return std::string(ORLITH_TEST_CERT_DIR) + "/server-key.pem"; }

HttpServer::HttpServer(Tls tls) : tls_(tls == Tls::On) {
  if (tls_) {
    server_ = std::make_unique<httplib::SSLServer>(CertFile().c_str(), KeyFile().c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Short keep-alive so Stop does not wait for idle connections.
  server_->set_keep_alive_timeout(1);
}

HttpServer::~HttpServer() { Stop(); }

// Returns the bound port, or 0 after recording a test failure. Port 0 lets the system choose a
// free one, which keeps parallel test programs apart.
int HttpServer::Start(int port) {
  if (!server_->is_valid()) {
    ADD_FAILURE() << "test server could not load its certificate from " << CertFile();
    return 0;
  }
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    // A refused fixed port is turned into a negative value, so that both ways of binding share the
    // failure branch below.
    port_ = -1;
  }
  if (port_ <= 0) {
    ADD_FAILURE() << "test server could not bind 127.0.0.1:" << port;
    port_ = 0;
    return 0;
  }
  // The socket already listens; connections queue until the accept loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Stop only works once the accept loop runs.
  for (int i = 0; i < 500 && !server_->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return port_;
}

// Handlers sitting in Hang are released first, since joining the server would otherwise wait for
// them. After the join the thread is no longer joinable, so a second call, such as the
// destructor's, does nothing more.
void HttpServer::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpServer::Url(std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_);
}

void HttpServer::Hang(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The predicate makes a call after Stop return at once and ignores spurious wake-ups.
  cv_.wait_for(lk, limit, [&] { return stopping_; });
}

RawServer::RawServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port; getsockname reads back below which one it was.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
    ADD_FAILURE() << "raw test server could not listen";
    // No acceptor thread exists in this case, which is why the destructor checks joinable.
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      // Waking every 100 ms is what lets the loop see stop_; a blocking accept would keep the
      // destructor waiting for a connection.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      // The worker closes the socket once the handler returns, so a handler must not close it
      // itself.
      workers_.emplace_back([this, fd] {
        handler_(fd);
        ::close(fd);
      });
    }
  });
}

RawServer::~RawServer() {
  // The acceptor is joined first, so no worker can be added while the list is walked without the
  // lock. The listening socket is closed last because the acceptor polls it.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : workers_) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

// The result can hold bytes beyond the blank line if they came in the same read. If the peer
// closes, fails or stays silent for 5 s, what has arrived so far is returned, so callers must look
// for the blank line themselves.
std::string RawServer::ReadRequestHead(int fd) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

void RawServer::WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

ConnectProxy::ConnectProxy() : server_(std::make_unique<RawServer>([this](int fd) { Serve(fd); })) {}

ConnectProxy::~ConnectProxy() {
  // Open tunnels leave their loop on this flag; resetting the server then joins the threads that
  // run Serve, while the other members still exist.
  stop_ = true;
  server_.reset();
}

// Closes only the upstream socket, on each path that opened it; the client socket belongs to the
// RawServer worker.
void ConnectProxy::Serve(int client) {
  std::string head = RawServer::ReadRequestHead(client);
  const size_t end = head.find("\r\n\r\n");
  const size_t sp = head.find(' ');
  if (end == std::string::npos || !head.starts_with("CONNECT ") || sp == std::string::npos) {
    RawServer::WriteAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // For "CONNECT accounts.localhost:8443 HTTP/1.1" sp is 7, so this cuts from position 8 to the
  // next space and gives "accounts.localhost:8443", hence port 8443. A name without a port
  // converts to 0 and is answered with 502.
  const std::string authority = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
  const int port = std::atoi(authority.substr(authority.rfind(':') + 1).c_str());
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The requested host name is ignored and the tunnel always leads to the loopback address, so
  // made-up names need no DNS entry.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    RawServer::WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ::close(upstream);
    return;
  }
  // Counted once the upstream connection stands, so refused requests are left out.
  tunnels_++;
  RawServer::WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  // Whatever the client sent past the CONNECT head already belongs to the tunnel.
  RawServer::WriteAll(upstream, std::string_view(head).substr(end + 4));
  char buf[16384];
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!stop_) {
    if (::poll(fds, 2, 100) <= 0) continue;
    bool closed = false;
    for (int i = 0; i < 2 && !closed; i++) {
      // Any event counts, not just POLLIN: a hang-up or error also leads to the read, which then
      // reports it.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // An end or error on either side closes the whole tunnel; there is no half-closed state.
      if (n <= 0) {
        closed = true;
        break;
      }
      // 1 - i is the opposite end: bytes from the client (0) go to the upstream (1) and the other
      // way round.
      RawServer::WriteAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
    }
    if (closed) break;
  }
  ::close(upstream);
}

}  // namespace testsupport
