// The shared client's limits against loopback servers that misbehave: a drip, a stall, an
// endless or oversized body, plain HTTP where only https may go.
#include "net/http/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/env.h"
#include "support/server.h"
#include "system/build/build.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawServer;

// Writes until the client goes away or `limit` passes; the server's threads must end by
// themselves.
void WriteUntilGone(int fd, std::string_view head, std::string_view piece, std::chrono::milliseconds every,
                    std::chrono::seconds limit = 30s) {
  RawServer::ReadRequestHead(fd);
  // MSG_NOSIGNAL makes a send to a closed connection return an error; without it SIGPIPE would end
  // the whole test program. An empty head or piece sends nothing, which is how the silent cases
  // are made.
  if (!head.empty() && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!piece.empty() && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
    // The poll is both the pause between pieces and the watch on the client: it waits up to
    // `every`, and a result above 0 means that the client closed its side or the socket failed.
    // POLLIN is left out, so data from the client does not end the loop.
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(every.count())) > 0) return;
  }
}

TEST(HttpClientLimits, SlowOrSilentServersFailAtTheLowSpeedLimit) {
  struct Case {
    const char* name;
    std::string head;
    std::string piece;
  };
  const std::vector<Case> cases = {
      {"accepts and never answers", "", ""},
      {"sends its headers, then nothing", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", ""},
      {"drips one byte at a time", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw([&](int fd) { WriteUntilGone(fd, c.head, c.piece, 300ms); });
    http::Client client;
    // Less than 1024 bytes a second for 2 s counts as too slow. The dripping server sends a byte
    // every 300 ms, about 3 a second, so receiving something is not enough to keep the transfer
    // alive.
    client.lowSpeedBytes = 1024;
    client.lowSpeedTime = 2s;
    http::Request req;
    req.url = raw.Url() + "/feed.json";
    auto start = std::chrono::steady_clock::now();
    auto got = client.Do(req);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.has_value());
    const auto* te = errors::As<http::TransportError>(got.error());
    ASSERT_NE(te, nullptr) << got.error().Message();
    EXPECT_TRUE(te->timedOut) << got.error().Message();
    // The server would go on for 30 s.
    EXPECT_LT(took, 15s);
  }
}

TEST(HttpClientLimits, BodiesKeptInMemoryAreCapped) {
  struct Case {
    const char* name;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"declares more than the cap", "HTTP/1.1 200 OK\r\nContent-Length: 209715200\r\n\r\n"},
      {"sends an endless chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  // One piece of a chunked body: the size in hex, 10000 for 65536 bytes, then the data. In the
  // case with a Content-Length the same bytes are plain body data.
  const std::string chunk = [] {
    std::string data(64 << 10, ' ');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> sent{0};
    RawServer raw([&](int fd) {
      RawServer::ReadRequestHead(fd);
      RawServer::WriteAll(fd, c.head);
      // The loop is bounded, so the server's thread ends even if the client reads on: 20000 chunks
      // are about 1.3 GB, far above the 1 MiB cap.
      for (int i = 0; i < 20000; i++) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
        sent += chunk.size();
      }
    });
    http::Client client;
    http::Request req;
    req.url = raw.Url() + "/manifest.json";
    req.maxBodySize = 1 << 20;
    auto got = client.Do(req);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find("reply body larger than 1048576 bytes"), std::string::npos)
        << got.error().Message();
    // The refusal counts as a failure after the headers, even where the declared length is already
    // too large.
    EXPECT_TRUE(errors::As<http::TransportError>(got.error())->afterHeaders);
  }
}

// Only the origin's final reply reaches onHeaders: neither an interim 1xx reply nor the
// proxy's answer to CONNECT.
TEST(HttpClientReplies, OnlyTheFinalReplyReachesTheCaller) {
  // Both replies go out in one write, and the interim one alone has a Link header, so a Link seen
  // by the caller would mean that the two were mixed.
  RawServer interim([](int fd) {
    RawServer::ReadRequestHead(fd);
    RawServer::WriteAll(fd,
                        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
                        "HTTP/1.1 200 OK\r\nX-Origin: raw\r\nContent-Length: 2\r\n\r\nok");
  });
  testsupport::HttpServer origin;
  origin.Routes().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Origin", "tls");
    res.set_content("ok", "text/plain");
  });
  origin.Start();
  testsupport::ConnectProxy proxy;

  struct Case {
    const char* name;
    std::string url;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"after an interim reply", interim.Url() + "/file", "raw"},
      {"through an https proxy", origin.Url("launcher.localhost") + "/file", "tls"},
  };
  // https_proxy applies to https URLs, so the interim case connects directly and one tunnel is
  // expected at the end. The no_proxy variables are unset because a value from the environment
  // could bypass the proxy.
  testsupport::ScopedEnv viaProxy("https_proxy", proxy.Url());
  testsupport::ScopedEnv noBypass("no_proxy", std::nullopt), noBypassUpper("NO_PROXY", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    http::Client client;
    client.caBundle = testsupport::CaFile();
    http::Request req;
    req.url = c.url;
    req.onHeaders = [&](const http::Response& r) -> std::optional<errors::Error> {
      seen.push_back(r.status + " " + r.headers.Get("X-Origin").value_or("") + " " +
                     r.headers.Get("Link").value_or(""));
      return std::nullopt;
    };
    auto got = client.Do(req);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->body, "ok");
    // Exactly one entry, such as "200 OK raw "; the trailing space comes before the absent Link
    // header.
    EXPECT_EQ(seen, std::vector<std::string>{"200 OK " + c.origin + " "});
  }
  EXPECT_EQ(proxy.Tunnels(), 1);
}

// Outside development builds only https goes out, redirects included.
TEST(HttpClientLimits, OnlyHttpsOutsideDevelopmentBuilds) {
  std::atomic<int> connections{0};
  RawServer raw([&](int fd) {
    connections++;
    RawServer::ReadRequestHead(fd);
    RawServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  http::Request req;
  req.url = raw.Url() + "/launcher.tar.gz";

  http::Client dev;
  // The baseline: a development build lets plain HTTP through, and this makes the one connection
  // that the counts below are compared with.
  EXPECT_TRUE(dev.Do(req).has_value());
  EXPECT_EQ(connections, 1);

  for (const char* branch : {"release", "stage"}) {
    SCOPED_TRACE(branch);
    // The override is global and lasts beyond the loop, until the end of the test puts "dev" back.
    build::OverrideForTest(build::Version(), branch);
    http::Client client;
    auto got = client.Do(req);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "Get \"" + req.url + "\": only https is allowed in this build");
    // Still 1: the request was refused before a connection was opened.
    EXPECT_EQ(connections, 1);
  }
  // The probes of well-known sites say so themselves.
  http::Client probe;
  // The branch is still "stage" here, so the success comes from this switch.
  probe.httpsOnly = false;
  EXPECT_TRUE(probe.Do(req).has_value());
  build::OverrideForTest(build::Version(), "dev");
}

}  // namespace
