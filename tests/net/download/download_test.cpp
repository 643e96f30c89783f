// Downloads from a real HTTPS server on 127.0.0.1: the failure table (every failure leaves no
// file behind), checksums, names, unknown lengths and cancellation.
#include "net/download/download.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/download/internal.h"
#include "net/net/mode.h"
#include "support/env.h"
#include "support/server.h"
#include "system/orlith/orlith.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHome = testsupport::DataHome("download-test");

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned i = 0; i < len; i++) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> DownloadDirEntries() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(orlith::DownloadsDir(), ec)) out.push_back(e.path().filename());
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(orlith::DownloadsDir());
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
        sink.write(body_.data() + offset, std::min<size_t>(10000, body_.size() - offset));
        return true;
      });
    });
    // A trickle that never ends on its own.
    r.Get("/slow.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(size_t{64} << 20, "application/octet-stream",
                               [this](size_t, size_t, httplib::DataSink& sink) {
                                 if (stopping_) return false;
                                 std::this_thread::sleep_for(20ms);
                                 std::string piece(16384, 's');
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    server_.Start();
  }
  void TearDown() override {
    stopping_ = true;
    server_.Stop();
  }

  std::string Url(const std::string& path) const { return server_.Url("launcher.localhost") + path; }

  std::string body_ = [] {
    std::string s(300000, '\0');
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>(i * 7 + i / 1000);
    return s;
  }();
  std::atomic<bool> stopping_ = false;
  http::Client client_;
  testsupport::HttpServer server_;
};

TEST_F(DownloadTest, WritesTheFileUnderItsFinalNameAfterTheChecksum) {
  auto path = download::Temp(ctx::Context::Background(), client_, Url("/file.bin?token=abc&x=1"), Sha256Hex(body_));
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  std::string name = fs::path(*path).filename();
  EXPECT_TRUE(name.starts_with("dl-")) << name;
  EXPECT_TRUE(name.ends_with("-file.bin")) << name;
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(orlith::DownloadsDir()));
  EXPECT_EQ(Slurp(*path), body_);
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
    EXPECT_TRUE(DownloadDirEntries().empty());
  }
}

TEST_F(DownloadTest, OfflineModeSendsNothing) {
  net::SetMode(net::kOffline);
  auto got = download::Temp(ctx::Context::Background(), client_, Url("/file.bin"), "");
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
  EXPECT_EQ(calls.back().first, static_cast<int64_t>(body_.size()));
}

TEST_F(DownloadTest, CancelStopsTheTransferAndRemovesThePartialFile) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  int64_t seen = 0;
  auto start = std::chrono::steady_clock::now();
  auto got = download::Temp(c, client_, Url("/slow.bin"), "", [&, cancel = cancel](int64_t received, int64_t, int64_t) {
    seen = received;
    if (received >= 50000) cancel();
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_GE(seen, 50000);
  EXPECT_TRUE(got.error().SameAs(ctx::ErrCanceled())) << got.error().Message();
  EXPECT_TRUE(DownloadDirEntries().empty());

  // Cancelled from elsewhere while the transfer waits for data.
  auto [c2, cancel2] = ctx::WithCancel(ctx::Context::Background());
  std::jthread canceller([cancel2 = cancel2] {
    std::this_thread::sleep_for(150ms);
    cancel2();
  });
  got = download::Temp(c2, client_, Url("/slow.bin"), "");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ctx::ErrCanceled())) << got.error().Message();
  EXPECT_TRUE(DownloadDirEntries().empty());
}

// A chunked reply that also declares a length: the file never grows past what was declared.
TEST_F(DownloadTest, NeverWritesMoreThanTheDeclaredLength) {
  testsupport::RawServer raw([](int fd) {
    testsupport::RawServer::ReadRequestHead(fd);
    testsupport::RawServer::WriteAll(fd,
                                     "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
    for (int i = 0; i < 2000; i++) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
    }
  });
  int64_t most = 0;
  auto got = download::Temp(ctx::Context::Background(), client_, raw.Url() + "/jre.tar.gz", "",
                            [&](int64_t received, int64_t, int64_t) { most = std::max(most, received); });
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("body longer than its declared 1000 bytes"), std::string::npos)
      << got.error().Message();
  EXPECT_LE(most, 1000);
  EXPECT_TRUE(DownloadDirEntries().empty());
}

TEST(DownloadBase, LastPathElementWithoutQuery) {
  EXPECT_EQ(download::internal::BaseName("https://h/a/b/jre.tar.gz?sig=1/2"), "jre.tar.gz");
  EXPECT_EQ(download::internal::BaseName("https://h/patch.pwr"), "patch.pwr");
  EXPECT_EQ(download::internal::BaseName("https://h"), "");
}

TEST(SpeedMeter, AveragesTheLastTwentyQuarterSeconds) {
  using C = std::chrono::steady_clock;
  C::time_point t0{};
  download::internal::SpeedMeter m(t0);
  EXPECT_EQ(m.Add(1000, t0 + 100ms), 0);     // no complete sample yet
  EXPECT_EQ(m.Add(1000, t0 + 250ms), 8000);  // 2000 bytes in a quarter second
  EXPECT_EQ(m.Add(500, t0 + 300ms), 8000);   // sample still open
  EXPECT_EQ(m.Add(500, t0 + 500ms), 6000);   // (2000 + 1000) / 2 × 4
  // Twenty more samples of 100 bytes push the first two out of the window.
  int64_t bps = 0;
  for (int i = 1; i <= 20; i++) bps = m.Add(100, t0 + 500ms + i * 250ms);
  EXPECT_EQ(bps, 400);
}

}  // namespace
