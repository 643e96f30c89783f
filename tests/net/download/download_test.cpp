// Downloads from a real HTTPS server on 127.0.0.1: the failure table (every failure leaves no
// file behind), checksums, names, unknown lengths and cancellation.
#include "net/download/download.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "net/download/internal.h"
#include "net/net/mode.h"
#include "support/env.h"
#include "support/server.h"
#include "system/orlith/orlith.h"

namespace {

using testsupport::Sha256Hex;
using testsupport::Slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// No test reads this constant. The call is made during static initialisation, before any test asks
// for DownloadsDir().
const std::string kHome = testsupport::DataHome("download-test");

std::vector<std::string> DownloadDirEntries() {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code, a missing directory gives an empty listing instead of an exception. SetUp
  // removes the directory, so a download that fails early may leave none to list.
  for (const auto& e : fs::directory_iterator(orlith::DownloadsDir(), ec)) out.push_back(e.path().filename());
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format, to match the Content-Encoding the routes declare.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives an upper limit for the coded size, so one deflate call with Z_FINISH has
  // room for everything. The string is cut to the real size afterwards.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Each test gets its own server, counters and empty download directory. The handlers run on the
// server's threads and share the members below with the test, hence the atomics and the mutex.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever DownloadDirEntries() finds later was left by the current test.
    fs::remove_all(orlith::DownloadsDir());
    // The mode belongs to the process, not to the client, so it is set afresh for each test.
    net::SetMode(net::kOnline);
    client_.caBundle = testsupport::CaFile();
    auto& r = server_.Routes();
    r.Get("/file.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/octet-stream");
    });
    r.Get("/missing.bin", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    r.Get("/busy.bin", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("try later", "text/plain");
    });
    // Declares more than it sends, then closes.
    r.Get("/short.bin", [this](const httplib::Request&, httplib::Response& res) {
      // 600000 bytes are declared and 300000 sent. The next call finds the offset at the end of
      // the body and returns false, which breaks the transfer off.
      res.set_content_provider(body_.size() * 2, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= body_.size()) return false;
                                 sink.write(body_.data(), body_.size());
                                 return true;
                               });
    });
    // Chunked: no Content-Length.
    r.Get("/chunked.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= body_.size()) {
          sink.done();
          return true;
        }
        // The body goes out in 30 pieces of 10000 bytes, so the client sees the count grow without
        // learning the total.
        sink.write(body_.data() + offset, std::min<size_t>(10000, body_.size() - offset));
        return true;
      });
    });
    // A trickle that never ends on its own.
    r.Get("/slow.bin", [this](const httplib::Request&, httplib::Response& res) {
      // At 16384 bytes every 20 ms the 64 MiB would take about 82 seconds, so a test that ends
      // quickly did so because of its cancel and not because the body ran out.
      res.set_content_provider(size_t{64} << 20, "application/octet-stream",
                               [this](size_t, size_t, httplib::DataSink& sink) {
                                 if (stopping_) return false;
                                 std::this_thread::sleep_for(20ms);
                                 std::string piece(16384, 's');
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    // Closes the first transfer after kCut bytes; serves ranges (as 206) for the rest.
    r.Get("/cut.bin", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        ranges_.push_back(req.get_header_value("Range"));
      }
      // The tag is the same on both answers, which lets a client tell that the rest belongs to the
      // file it has already begun.
      res.set_header("ETag", "\"cut-v1\"");
      // exchange returns the old value, so exactly one request per test sees itself as the first,
      // even if two were to arrive together.
      const bool first = !cutDone_.exchange(true);
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this, first](size_t offset, size_t length, httplib::DataSink& sink) {
                                 size_t n = std::min<size_t>(length, 16384);
                                 if (first) {
                                   if (offset >= kCut) return false;
                                   // Makes the cut fall on the exact byte: six pieces of 16384 are
                                   // 98304 bytes, and the seventh is shortened to 1696 to end at
                                   // 100000. The test compares the resume offset with that number.
                                   n = std::min(n, kCut - offset);
                                 }
                                 // The offset counts from the start of the file in a ranged answer
                                 // too, so the resumed transfer reads on from byte 100000 of the
                                 // body.
                                 return sink.write(body_.data() + offset, n);
                               });
    });
    // Codes the body with gzip although the request asked for none: from the first answer,
    // or only on the resumed one after a cut.
    for (const bool fromStart : {true, false}) {
      r.Get(fromStart ? "/gzip.bin" : "/cut-then-gzip.bin",
            [this, fromStart](const httplib::Request& req, httplib::Response& res) {
              {
                std::lock_guard lk(mu_);
                acceptEncodings_.push_back(req.get_header_value("Accept-Encoding"));
              }
              res.set_header("ETag", "\"coded-v1\"");
              // For /cut-then-gzip.bin the first request carries no range and falls through to the
              // plain, cut transfer below; its resumed request has one and takes this branch.
              if (fromStart || !req.get_header_value("Range").empty()) {
                res.set_header("Content-Encoding", "gzip");
                const std::string coded = Gzip(body_);
                if (req.get_header_value("Range").empty()) {
                  res.set_content(coded, "application/octet-stream");
                } else {
                  // The server cuts the range (a 206) out of a body whose rest is coded.
                  std::string whole = body_.substr(0, kCut) + coded;
                  // Keeps the total at 300000, the length the first answer declared. The resumed
                  // answer then differs in its coding and not in its size, so a length check alone
                  // could not reject it.
                  whole.resize(body_.size());
                  res.set_content(whole, "application/octet-stream");
                }
                return;
              }
              res.set_content_provider(body_.size(), "application/octet-stream",
                                       [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                         if (offset >= kCut) return false;
                                         return sink.write(body_.data() + offset, std::min(length, kCut - offset));
                                       });
            });
    }
    // Comes after the last route, so no request can meet a half-filled table.
    server_.Start();
  }
  void TearDown() override {
    // Set before stopping, so that a /slow.bin transfer still under way ends at its next call
    // instead of running on.
    stopping_ = true;
    server_.Stop();
  }

  std::string Url(const std::string& path) const { return server_.Url("launcher.localhost") + path; }

  std::string body_ = [] {
    std::string s(300000, '\0');
    // 7 × i alone repeats every 256 bytes; adding i / 1000 shifts the pattern at each thousand.
    // Byte 232 is 88 while byte 1000, at the same place in the cycle, is 89. A resume that joins
    // the file at a wrong offset therefore tends to show up in the comparison.
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>(i * 7 + i / 1000);
    return s;
  }();
  static constexpr size_t kCut = 100000;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> cutDone_ = false;
  std::mutex mu_;
  std::vector<std::string> ranges_;  // the Range header of each request for /cut.bin
  std::vector<std::string> acceptEncodings_;
  http::Client client_;
  // Declared last and so destroyed first: the handlers use the body, the flags and the mutex
  // above, which must outlive the server.
  testsupport::HttpServer server_;
};

TEST_F(DownloadTest, WritesTheFileUnderItsFinalNameAfterTheChecksum) {
  // The query is there to show that it does not end up in the file name.
  auto path = download::Temp(ctx::Context::Background(), client_, Url("/file.bin?token=abc&x=1"), Sha256Hex(body_));
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  std::string name = fs::path(*path).filename();
  EXPECT_TRUE(name.starts_with("dl-")) << name;
  EXPECT_TRUE(name.ends_with("-file.bin")) << name;
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(orlith::DownloadsDir()));
  EXPECT_EQ(Slurp(*path), body_);
  // Exactly one entry: the name used while downloading must be gone, not left beside the final
  // one.
  EXPECT_EQ(DownloadDirEntries(), std::vector<std::string>{name});
}

TEST_F(DownloadTest, EveryFailureRemovesThePartialFile) {
  struct Case {
    std::string path;
    std::string sha;
    std::string want;  // exact text; "" to only check that it failed
    const errors::Error* is = nullptr;
  };
  const std::vector<Case> cases = {
      {"/missing.bin", "", "error downloading file from \"" + Url("/missing.bin") + "\": file not found",
       &download::ErrFileNotFound()},
      {"/busy.bin", "",
       "error downloading file from \"" + Url("/busy.bin") + "\": bad status: 503 Service Unavailable"},
      {"/short.bin", "", ""},
      {"/file.bin", std::string(64, '0'), ""},
  };
  // A 503 and a short body are retried (and fail again); quickly here.
  download::Retry quick{.attempts = 3, .firstWait = 5ms};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = download::Temp(ctx::Context::Background(), client_, Url(c.path), c.sha, {}, quick);
    ASSERT_FALSE(got.has_value());
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Message(), c.want);
    }
    if (c.is) {
      EXPECT_TRUE(errors::Is(got.error(), *c.is));
    }
    // Checked inside the loop, so a leftover file is blamed on the case that left it and cannot
    // hide behind a later one.
    EXPECT_TRUE(DownloadDirEntries().empty());
  }
}

TEST_F(DownloadTest, OfflineModeSendsNothing) {
  net::SetMode(net::kOffline);
  auto got = download::Temp(ctx::Context::Background(), client_, Url("/file.bin"), "");
  // Put back before the first ASSERT, which would leave the test on failure with the whole process
  // still offline.
  net::SetMode(net::kOnline);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), net::ErrOffline()));
  EXPECT_TRUE(DownloadDirEntries().empty());
}

TEST_F(DownloadTest, UnknownLengthReportsMinusOne) {
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto got = download::Temp(ctx::Context::Background(), client_, Url("/chunked.bin"), Sha256Hex(body_),
                            [&](int64_t received, int64_t total, int64_t) { calls.emplace_back(received, total); });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_FALSE(calls.empty());
  for (const auto& [received, total] : calls) EXPECT_EQ(total, -1);
  // The last call must account for the full body; an interface that knows no total has nothing
  // else to go by.
  EXPECT_EQ(calls.back().first, static_cast<int64_t>(body_.size()));
}

TEST_F(DownloadTest, CancelStopsTheTransferAndRemovesThePartialFile) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  int64_t seen = 0;
  auto start = std::chrono::steady_clock::now();
  auto got = download::Temp(c, client_, Url("/slow.bin"), "", [&, cancel = cancel](int64_t received, int64_t, int64_t) {
    seen = received;
    // Cancels from inside the progress callback, on the downloading thread itself. Three server
    // pieces make 49152 bytes, so the limit is first passed within the fourth.
    if (received >= 50000) cancel();
  });
  ASSERT_FALSE(got.has_value());
  // Far below the 82 seconds the full body would need, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_GE(seen, 50000);
  EXPECT_TRUE(got.error().SameAs(ctx::ErrCanceled())) << got.error().Message();
  EXPECT_TRUE(DownloadDirEntries().empty());

  // Cancelled from elsewhere while the transfer waits for data.
  auto [c2, cancel2] = ctx::WithCancel(ctx::Context::Background());
  // No progress callback this time: the cancel arrives from another thread, so the transfer has to
  // notice it without help from its caller. The jthread joins by itself, also when an ASSERT
  // leaves the test early.
  std::jthread canceller([cancel2 = cancel2] {
    std::this_thread::sleep_for(150ms);
    cancel2();
  });
  got = download::Temp(c2, client_, Url("/slow.bin"), "");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ctx::ErrCanceled())) << got.error().Message();
  EXPECT_TRUE(DownloadDirEntries().empty());
}

// Behind an https proxy the proxy's "200 Connection established" is not the server's reply:
// a cut transfer resumes with a 206 for the rest instead of starting over.
TEST_F(DownloadTest, ACutTransferResumesThroughAnHttpsProxy) {
  testsupport::ConnectProxy proxy;
  testsupport::ScopedEnv viaProxy("https_proxy", proxy.Url());
  // Both spellings are cleared, since either could exempt the host from the proxy and the test
  // would then pass without a tunnel.
  testsupport::ScopedEnv noBypass("no_proxy", std::nullopt), noBypassUpper("NO_PROXY", std::nullopt);
  std::vector<download::RetryInfo> retries;
  download::Retry retry{.firstWait = 5ms, .onRetry = [&](const download::RetryInfo& r) { retries.push_back(r); }};
  auto got = download::Temp(ctx::Context::Background(), client_, Url("/cut.bin"), Sha256Hex(body_), {}, retry);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Slurp(*got), body_);
  // One tunnel for the transfer that was cut and one for its resume.
  EXPECT_EQ(proxy.Tunnels(), 2);
  ASSERT_EQ(retries.size(), 1u);
  // The retry is told how many bytes are already in, and this is the same 100000 the next request
  // starts from.
  EXPECT_EQ(retries[0].received, static_cast<int64_t>(kCut));
  std::lock_guard lk(mu_);
  // The first request asks for the whole file and the second for "bytes=100000-". A download that
  // started over would show two empty entries.
  EXPECT_EQ(ranges_, (std::vector<std::string>{"", "bytes=" + std::to_string(kCut) + "-"}));
}

// The download asks for the file's own bytes; a server that codes them anyway (on the first
// answer or on the resumed one) gets the download refused, not a file of other bytes.
TEST_F(DownloadTest, ABodyInAContentCodingIsRefused) {
  download::Retry quick;
  quick.firstWait = 5ms;
  for (const std::string path : {"/gzip.bin", "/cut-then-gzip.bin"}) {
    SCOPED_TRACE(path);
    {
      std::lock_guard lk(mu_);
      // The list is shared by both routes, so it is emptied between the cases to keep the counts
      // below apart.
      acceptEncodings_.clear();
    }
    auto got = download::Temp(ctx::Context::Background(), client_, Url(path), "", {}, quick);
    ASSERT_FALSE(got.has_value()) << "stored as " << *got;
    EXPECT_EQ(got.error().Message(),
              "error downloading file from \"" + Url(path) + "\": unexpected content coding \"gzip\"");
    EXPECT_TRUE(DownloadDirEntries().empty());
    std::lock_guard lk(mu_);
    // A coded first answer ends the download after one request, so the refusal is not retried. In
    // the other case the cut is retried and the second answer refused, which makes two. Each
    // request asked for "identity".
    EXPECT_EQ(acceptEncodings_, std::vector<std::string>(path == "/gzip.bin" ? 1 : 2, "identity"));
  }
}

// A chunked reply that also declares a length: the file never grows past what was declared.
TEST_F(DownloadTest, NeverWritesMoreThanTheDeclaredLength) {
  // Writes the reply by hand because it needs two headers that contradict each other: a length and
  // chunked framing.
  testsupport::RawServer raw([](int fd) {
    testsupport::RawServer::ReadRequestHead(fd);
    testsupport::RawServer::WriteAll(fd,
                                     "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunk sizes are hexadecimal, so "10000" announces 65536 bytes, matching the 0x10000 below.
    // The first chunk alone is far beyond the declared 1000.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
    for (int i = 0; i < 2000; i++) {
      // Once the client hangs up, the send fails and the loop ends. Without MSG_NOSIGNAL a write
      // to the closed connection would raise SIGPIPE and kill the test process.
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
    }
  });
  int64_t most = 0;
  auto got = download::Temp(ctx::Context::Background(), client_, raw.Url() + "/jre.tar.gz", "",
                            [&](int64_t received, int64_t, int64_t) { most = std::max(most, received); });
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("body longer than its declared 1000 bytes"), std::string::npos)
      << got.error().Message();
  // The callback is held to the limit too: the excess must be caught before it is counted, not
  // reported and then rejected.
  EXPECT_LE(most, 1000);
  EXPECT_TRUE(DownloadDirEntries().empty());
}

TEST(DownloadBase, LastPathElementWithoutQuery) {
  // The signature contains a slash, so the query has to be cut off before the last slash is looked
  // for; otherwise the name would come out as "2".
  EXPECT_EQ(download::internal::BaseName("https://h/a/b/jre.tar.gz?sig=1/2"), "jre.tar.gz");
  EXPECT_EQ(download::internal::BaseName("https://h/patch.pwr"), "patch.pwr");
  // With no path the result is empty; the host must not be taken for a file name.
  EXPECT_EQ(download::internal::BaseName("https://h"), "");
}

TEST(SpeedMeter, AveragesTheLastTwentyQuarterSeconds) {
  using C = std::chrono::steady_clock;
  // Times are passed in, not read from the clock, so the figures below are exact however slowly
  // the test runs.
  C::time_point t0{};
  download::internal::SpeedMeter m(t0);
  EXPECT_EQ(m.Add(1000, t0 + 100ms), 0);     // no complete sample yet
  EXPECT_EQ(m.Add(1000, t0 + 250ms), 8000);  // 2000 bytes in a quarter second
  EXPECT_EQ(m.Add(500, t0 + 300ms), 8000);   // sample still open
  EXPECT_EQ(m.Add(500, t0 + 500ms), 6000);   // (2000 + 1000) / 2 × 4
  // Twenty more samples of 100 bytes push the first two out of the window.
  int64_t bps = 0;
  // Each call lands on a quarter-second boundary and closes one sample. With twenty of them the
  // window holds nothing but 100s, and 100 × 4 = 400. Were the 1000-byte sample still inside, the
  // result would be about 571.
  for (int i = 1; i <= 20; i++) bps = m.Add(100, t0 + 500ms + i * 250ms);
  EXPECT_EQ(bps, 400);
}

}  // namespace
