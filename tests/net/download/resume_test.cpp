// Resumed downloads against orlith-devservices: transfers cut part-way, a server that ignores
// ranges, a file that changes between attempts, attempts that run out, cancel while waiting.
// The services' request log tells how many body bytes went out in all.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "harness.h"
#include "net/download/download.h"
#include "net/net/mode.h"
#include "support/env.h"
#include "system/orlith/orlith.h"

namespace {

using testsupport::Sha256Hex;
using testsupport::Slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs download::Temp against one local service process that serves a 4 MiB random file, and
// checks how broken transfers are taken up again. The suite makes the file and the process once;
// SetUp clears the faults, the request log and the downloads directory, which would otherwise
// carry over between tests. A test queues faults, calls Download, and checks its result against
// the retries and progress noted by callbacks and the service's log of ranges and bytes. Faults
// must be queued before the download starts, and take effect in the order they were added.
const std::string kHome = testsupport::DataHome("download-resume-test");
constexpr size_t kSize = 4 << 20;

// A missing directory counts as empty. If the directory cannot be read, is_empty gives false, so
// the check fails rather than passes by mistake.
bool DownloadsEmpty() {
  std::error_code ec;
  return !fs::exists(orlith::DownloadsDir()) || fs::is_empty(orlith::DownloadsDir(), ec);
}

class ResumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    content_ = new testsupport::TempDir("resume-content");
    body_ = new std::string(kSize, '\0');
    // A fixed seed gives the same bytes on each run, and random content makes a piece joined at
    // the wrong offset change the checksum.
    std::mt19937_64 rng(7);
    for (auto& c : *body_) c = static_cast<char>(rng());
    fs::create_directories(content_->Path() + "/static/files");
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the service starts.
    std::ofstream(content_->Path() + "/static/files/patch.pwr", std::ios::binary) << *body_;
    testsupport::DevServicesOptions opts;
    opts.contentDir = content_->Path();
    auto s = testsupport::DevServicesProcess::Start(opts);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // The suite owns the process from here on. After a failed start the assertion above has
    // already returned and svc_ is still null, which SetUp checks.
    svc_ = s->release();
  }
  static void TearDownTestSuite() {
    // The service goes before the directory it serves from.
    delete svc_;
    delete content_;
    delete body_;
  }
  void SetUp() override {
    ASSERT_NE(svc_, nullptr);
    ASSERT_TRUE(svc_->ClearFaults());
    ASSERT_TRUE(svc_->Admin("DELETE", "/requests"));
    fs::remove_all(orlith::DownloadsDir());
    net::SetMode(net::kOnline);
    client_ = svc_->Client();
    retry_.firstWait = 20ms;
    retry_.onRetry = [this](const download::RetryInfo& r) { retries_.push_back(r); };
  }

  std::string Url() const { return svc_->Url("launcher", "/static/files/patch.pwr"); }
  // A fault with "times" is used up after that many requests; one without it stays in force until
  // ClearFaults.
  void Fault(nlohmann::json f) {
    f["path"] = "/static/files/patch.pwr";
    ASSERT_TRUE(svc_->AddFault(f));
  }
  // The requests for the file: their Range headers and body bytes sent.
  std::vector<std::pair<std::string, uint64_t>> Requests() {
    std::vector<std::pair<std::string, uint64_t>> out;
    auto log = svc_->Admin("GET", "/requests");
    // EXPECT, because a function that returns a value cannot use a fatal assertion; on failure the
    // list is empty.
    EXPECT_TRUE(log) << log.error().Message();
    if (!log) return out;
    for (const auto& r : (*log)["requests"])
      if (r["path"] == "/static/files/patch.pwr") out.emplace_back(r["range"], r["bytes_sent"]);
    return out;
  }
  uint64_t BytesSent() {
    uint64_t sum = 0;
    for (const auto& [_, n] : Requests()) sum += n;
    return sum;
  }
  errors::Result<std::string> Download(const std::string& sha, const ctx::Context& c = ctx::Context::Background()) {
    return download::Temp(
        c, client_, Url(), sha, [this](int64_t received, int64_t, int64_t) { progress_.push_back(received); }, retry_);
  }

  static inline testsupport::TempDir* content_ = nullptr;
  static inline std::string* body_ = nullptr;
  static inline testsupport::DevServicesProcess* svc_ = nullptr;
  http::Client client_;
  download::Retry retry_;
  std::vector<download::RetryInfo> retries_;
  std::vector<int64_t> progress_;
};

TEST_F(ResumeTest, TransfersCutAt30And90PercentCompleteWithAboutTheirOwnSize) {
  // The cut is an offset in the file, not a byte count for one reply: the second request starts at
  // 1258291 and stops at 3774873, and the third brings the remaining 419431 bytes.
  Fault({{"truncate", kSize * 3 / 10}, {"times", 1}});
  Fault({{"truncate", kSize * 9 / 10}, {"times", 1}});
  auto path = Download(Sha256Hex(*body_));
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(Slurp(*path), *body_);

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].first, "");
  EXPECT_EQ(requests[1].first, "bytes=" + std::to_string(kSize * 3 / 10) + "-");
  EXPECT_EQ(requests[2].first, "bytes=" + std::to_string(kSize * 9 / 10) + "-");
  uint64_t sent = BytesSent();
  std::cout << "bytes sent for a " << kSize << "-byte file cut twice: " << sent << "\n";
  EXPECT_GE(sent, kSize);
  // The three parts add up to the file's 4194304 bytes; the slack for bytes sent twice is 1 %, or
  // 41943.
  EXPECT_LE(sent, kSize + kSize / 100);

  // Each cut came after new bytes: each retry is the first of its run, after the first wait.
  ASSERT_EQ(retries_.size(), 2u);
  for (const auto& r : retries_) {
    EXPECT_EQ(r.attempt, 2);
    EXPECT_EQ(r.attempts, 5);
    EXPECT_EQ(r.total, static_cast<int64_t>(kSize));
    EXPECT_GE(r.wait, 15ms);
    EXPECT_LE(r.wait, 25ms);
  }
  EXPECT_EQ(retries_[0].received, static_cast<int64_t>(kSize * 3 / 10));
  EXPECT_EQ(retries_[1].received, static_cast<int64_t>(kSize * 9 / 10));
  // Progress goes on from where it was.
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
  EXPECT_EQ(progress_.back(), static_cast<int64_t>(kSize));
}

// A server that ignores the range once: the file starts over cleanly.
TEST_F(ResumeTest, AWholeFileForARangeStartsOver) {
  Fault({{"truncate", kSize / 2}, {"times", 1}});
  Fault({{"ignore_range", true}, {"times", 1}});
  auto path = Download(Sha256Hex(*body_));
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(Slurp(*path), *body_);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  // 2097152 bytes before the cut plus the full 4194304: the first half is thrown away, not joined
  // to the new reply.
  EXPECT_EQ(BytesSent(), kSize / 2 + kSize);
}

// The file changed between two attempts: the whole new file comes, and fails its checksum;
// nothing of either version is kept.
TEST_F(ResumeTest, AFileChangedBetweenAttemptsFailsItsChecksum) {
  Fault({{"truncate", kSize / 2}, {"times", 1}});
  Fault({{"changed", true}});
  auto path = Download(Sha256Hex(*body_));
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().Message().starts_with("checksum mismatch: expected " + Sha256Hex(*body_)))
      << path.error().Message();
  EXPECT_TRUE(DownloadsEmpty());
  auto requests = Requests();
  // A checksum mismatch ends the download: no third request follows.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(BytesSent(), kSize / 2 + kSize);
}

TEST_F(ResumeTest, FailuresThatEndTheDownload) {
  // The attempts run out: the error names the last cause.
  Fault({{"truncate", 1000}});
  auto cut = Download("");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Message().starts_with("error downloading file from \"" + Url() + "\": "))
      << cut.error().Message();
  EXPECT_NE(cut.error().Message().find("transfer closed with"), std::string::npos) << cut.error().Message();
  // The first transfer got 1000 bytes; the four after it none.
  EXPECT_EQ(Requests().size(), 5u);
  ASSERT_EQ(retries_.size(), 4u);
  EXPECT_EQ(retries_.back().attempt, 5);
  // The waits double while nothing comes: 1, 2, 4 and 8 times the first, within ±25 %.
  for (size_t i = 0; i < retries_.size(); i++) {
    // For i = 3 the range is 120 to 200 ms, around a wait of 160.
    EXPECT_GE(retries_[i].wait, std::chrono::milliseconds(15 << i)) << i;
    EXPECT_LE(retries_[i].wait, std::chrono::milliseconds(25 << i)) << i;
  }
  EXPECT_TRUE(DownloadsEmpty());

  // A 5xx answer is retried, a 404 is final.
  ASSERT_TRUE(svc_->ClearFaults());
  // The log and the recorded retries start again from zero, as the counts below are for this part
  // alone.
  ASSERT_TRUE(svc_->Admin("DELETE", "/requests"));
  retries_.clear();
  Fault({{"status", 503}, {"times", 2}});
  auto busy = Download(Sha256Hex(*body_));
  ASSERT_TRUE(busy.has_value()) << busy.error().Message();
  EXPECT_EQ(retries_.size(), 2u);
  EXPECT_EQ(Requests().size(), 3u);

  ASSERT_TRUE(svc_->ClearFaults());
  ASSERT_TRUE(svc_->Admin("DELETE", "/requests"));
  retries_.clear();
  // The download above succeeded and left its file, which would make the emptiness check below
  // fail.
  fs::remove_all(orlith::DownloadsDir());
  Fault({{"status", 404}});
  auto missing = Download("");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), download::ErrFileNotFound()));
  EXPECT_TRUE(retries_.empty());
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_TRUE(DownloadsEmpty());
}

TEST_F(ResumeTest, CancelDuringTheWaitEndsAtOnceAndKeepsNothing) {
  Fault({{"truncate", kSize / 3}});
  // Even 25 % shorter, this wait would last 22.5 s, so an end within 10 s shows that the cancel
  // broke it off.
  retry_.firstWait = 30s;
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  // Declared outside the callback so that the thread can outlive it; the jthread joins at the end
  // of the test.
  std::jthread canceller;
  // The callback runs before the wait begins, so a cancel 200 ms later falls inside it.
  retry_.onRetry = [&, cancel = cancel](const download::RetryInfo&) {
    canceller = std::jthread([cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
  };
  auto start = std::chrono::steady_clock::now();
  auto got = Download("", c);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ctx::ErrCanceled())) << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(DownloadsEmpty());
  EXPECT_EQ(Requests().size(), 1u);
}

}  // namespace
