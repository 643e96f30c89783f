// Closing the window ends the process lifetime: every request in flight on a client bound to
// it ends at once, whatever the server does, and no later one goes out.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>

#include "base/ctx/ctx.h"
#include "net/http/client.h"
#include "support/server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawServer;

TEST(ProcessLifetime, EndingItCancelsRequestsInFlightAndLaterOnes) {
  std::atomic<int> connections{0};
  std::atomic<bool> release{false};
  // Answers nothing until the test is done (headers never come, so no low-speed limit helps
  // within the test's time).
  RawServer raw([&](int fd) {
    connections++;
    RawServer::ReadRequestHead(fd);
    for (int i = 0; i < 600 && !release; i++) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 50) > 0) return;
    }
  });
  http::Request req;
  req.url = raw.Url() + "/feed.json";
  auto inFlight = std::async(std::launch::async, [&] { return http::DefaultClient().Do(req); });
  while (connections == 0) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(inFlight.wait_for(300ms), std::future_status::timeout);

  auto start = std::chrono::steady_clock::now();
  http::EndProcessLifetime();
  ASSERT_EQ(inFlight.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto got = inFlight.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ctx::ErrCanceled())) << got.error().Message();

  // A new client is bound to the ended lifetime too: it does not connect.
  http::Client later;
  auto refused = later.Do(req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ctx::ErrCanceled()));
  EXPECT_EQ(connections, 1);

  // A client that outlives the window (the error reporter's) still reaches its server.
  release = true;
  RawServer ok([](int fd) {
    RawServer::ReadRequestHead(fd);
    RawServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  http::Client reporter;
  reporter.context = ctx::Context::Background();
  req.url = ok.Url() + "/report";
  auto sent = reporter.Do(req);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(sent->body, "ok");
}

}  // namespace
