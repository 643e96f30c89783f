// Kept downloads against orlith-devservices: a pause and a resume, a process killed mid-download
// and started again, kept parts that no longer match, the clean-up at start-up, the order of the
// syncs that make a part durable, and the speed limit. The services' request log tells how many
// body bytes went out in all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/io/files.h"
#include "harness.h"
#include "net/download/download.h"
#include "net/net/mode.h"
#include "support/env.h"
#include "system/orlith/orlith.h"

extern char** environ;

namespace {

using testsupport::Sha256Hex;
using testsupport::Slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHome = testsupport::DataHome("download-kept-test");
constexpr size_t kSize = 12 << 20;

std::string RandomBytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class KeptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    content_ = new testsupport::TempDir("kept-content");
    body_ = new std::string(RandomBytes(kSize, 11));
    fs::create_directories(content_->Path() + "/static/files");
    Publish(*body_);
    testsupport::DevServicesOptions opts;
    opts.contentDir = content_->Path();
    auto s = testsupport::DevServicesProcess::Start(opts);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    svc_ = s->release();
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete content_;
    delete body_;
  }
  static void Publish(const std::string& body) {
    std::ofstream(content_->Path() + "/static/files/patch.pwr", std::ios::binary | std::ios::trunc) << body;
  }
  void SetUp() override {
    ASSERT_NE(svc_, nullptr);
    ASSERT_TRUE(svc_->ClearFaults());
    ASSERT_TRUE(svc_->Admin("DELETE", "/requests"));
    fs::remove_all(orlith::DownloadsDir());
    net::SetMode(net::kOnline);
    download::SetSpeedLimit(0);
    client_ = svc_->Client();
    retry_.firstWait = 20ms;
  }
  void TearDown() override {
    download::SetSpeedLimit(0);
    Publish(*body_);
  }

  std::string Url() const { return svc_->Url("launcher", "/static/files/patch.pwr"); }
  void Fault(nlohmann::json f) {
    f["path"] = "/static/files/patch.pwr";
    ASSERT_TRUE(svc_->AddFault(f));
  }
  std::vector<std::pair<std::string, uint64_t>> Requests() {
    std::vector<std::pair<std::string, uint64_t>> out;
    auto log = svc_->Admin("GET", "/requests");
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
  // A kept download stopped through its context once `at` bytes are in.
  void PauseAt(int64_t at, const std::string& sha) {
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    auto got = download::Kept(
        c, client_, Url(), sha, "step",
        [&, cancel = cancel](int64_t received, int64_t, int64_t) {
          if (received >= at) cancel();
        },
        retry_);
    ASSERT_FALSE(got.has_value());
    ASSERT_TRUE(errors::Is(got.error(), ctx::ErrCanceled())) << got.error().Message();
  }
  errors::Result<std::string> Fetch(const std::string& sha) {
    return download::Kept(ctx::Context::Background(), client_, Url(), sha, "step", {}, retry_);
  }

  static inline testsupport::TempDir* content_ = nullptr;
  static inline std::string* body_ = nullptr;
  static inline testsupport::DevServicesProcess* svc_ = nullptr;
  http::Client client_;
  download::Retry retry_;
};

// The services send at 8 MB/s, as over a real line: at full loopback speed the socket buffers
// alone hold megabytes that a pause throws away.
TEST_F(KeptTest, APausedDownloadContinuesWhereItStopped) {
  Fault({{"rate_bps", 8000000}});
  PauseAt(kSize * 4 / 10, Sha256Hex(*body_));
  auto parts = download::KeptParts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].url, Url());
  EXPECT_EQ(parts[0].owner, "step");
  EXPECT_EQ(parts[0].total, static_cast<int64_t>(kSize));
  EXPECT_FALSE(parts[0].complete);
  EXPECT_GE(parts[0].received, static_cast<int64_t>(kSize * 4 / 10));
  EXPECT_LT(parts[0].received, static_cast<int64_t>(kSize));
  const int64_t kept = parts[0].received;

  auto path = Fetch(Sha256Hex(*body_));
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(Slurp(*path), *body_);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].first, "bytes=" + std::to_string(kept) + "-");
  const uint64_t sent = BytesSent();
  std::cout << "bytes sent for a " << kSize << "-byte file paused once: " << sent << "\n";
  // The services count a write once it succeeds: the one the pause cut short may have reached
  // the client uncounted.
  EXPECT_GE(sent + kSize / 50, kSize);
  EXPECT_LE(sent, kSize + kSize / 50);

  // Finished, it stays until discarded, and a second call asks for nothing.
  ASSERT_TRUE(svc_->Admin("DELETE", "/requests"));
  auto again = Fetch(Sha256Hex(*body_));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *path);
  EXPECT_TRUE(Requests().empty());
  download::Discard(Url());
  EXPECT_TRUE(download::KeptParts().empty());
  EXPECT_FALSE(fs::exists(*path));
}

// A kept part that no longer matches what the server has is fetched again from the first byte,
// and what comes out passes the checksum.
TEST_F(KeptTest, AKeptPartThatNoLongerMatchesIsFetchedAgain) {
  const std::string changed = RandomBytes(kSize, 12);
  struct Case {
    const char* name;
    std::function<void()> between;  // after the pause, before the next run
    const std::string* expect;
  };
  const Case cases[] = {
      // Another file under the same URL: If-Range names the old one, the whole new one comes.
      {"file replaced on the server", [&] { Publish(changed); }, &changed},
      // Bytes on disk that are not the server's (a disk that lost a write): the checksum at the
      // end fails, the part goes and the file comes again whole.
      {"kept bytes damaged",
       [&] {
         auto parts = download::KeptParts();
         ASSERT_EQ(parts.size(), 1u);
         std::fstream f(parts[0].path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(1000);
         f.put(static_cast<char>((*body_)[1000] ^ 0x5a));
       },
       body_},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    PauseAt(kSize / 2, Sha256Hex(*body_));
    tc.between();
    auto path = Fetch(Sha256Hex(*tc.expect));
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    EXPECT_EQ(Slurp(*path), *tc.expect);
    EXPECT_EQ(download::KeptParts().size(), 1u);
    Publish(*body_);
  }
}

// Cancel and the end of the attempts keep the part; an answer another try would not change
// removes it.
TEST_F(KeptTest, WhatAFailureLeaves) {
  Fault({{"truncate", kSize / 4}});
  retry_.attempts = 2;
  auto broken = Fetch("");
  ASSERT_FALSE(broken.has_value());
  auto parts = download::KeptParts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].received, static_cast<int64_t>(kSize / 4));

  ASSERT_TRUE(svc_->ClearFaults());
  Fault({{"status", 404}});
  auto missing = Fetch("");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), download::ErrFileNotFound()));
  EXPECT_TRUE(download::KeptParts().empty());
  EXPECT_TRUE(fs::is_empty(orlith::DownloadsDir()));
}

// At start-up only the kept parts still wanted stay; every other file of the directory goes.
TEST_F(KeptTest, CleanKeepsOnlyThePartsStillWanted) {
  PauseAt(kSize / 4, "");
  const std::string other = svc_->Url("launcher", "/static/files/other.pwr");
  std::ofstream(content_->Path() + "/static/files/other.pwr", std::ios::binary) << RandomBytes(1 << 20, 3);
  ASSERT_TRUE(download::Kept(ctx::Context::Background(), client_, other, "", "old plan", {}, retry_));
  std::ofstream(orlith::DownloadsDir() + "/dl-0123456789abcdef-patch.pwr") << "left over";
  std::ofstream(orlith::DownloadsDir() + "/kept-ffffffffffffffffffffffff-patch.pwr.json") << "{";
  ASSERT_EQ(download::KeptParts().size(), 2u);

  download::Clean();
  EXPECT_EQ(download::KeptParts().size(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(orlith::DownloadsDir()), fs::directory_iterator()), 4);

  download::Clean([&](const download::KeptPart& p) { return p.url == Url(); });
  auto parts = download::KeptParts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].owner, "step");
  EXPECT_EQ(std::distance(fs::directory_iterator(orlith::DownloadsDir()), fs::directory_iterator()), 2);
}

// The record is replaced only after the bytes it counts are synced, and its directory after it.
TEST_F(KeptTest, TheRecordFollowsTheBytesItCounts) {
  std::vector<io::SyncStep> steps;
  std::mutex mu;
  io::SetSyncObserver([&](const io::SyncStep& s) {
    std::lock_guard lock(mu);
    steps.push_back(s);
  });
  PauseAt(kSize / 2, "");
  io::SetSyncObserver(nullptr);
  auto parts = download::KeptParts();
  ASSERT_EQ(parts.size(), 1u);
  const std::string data = parts[0].path, record = parts[0].record;
  int renames = 0;
  for (size_t i = 0; i < steps.size(); i++) {
    if (steps[i].op != "rename" || steps[i].to != record) continue;
    renames++;
    // The data's sync comes before the record's own, which comes before the rename.
    bool dataSynced = false;
    for (size_t j = i; j-- > 0 && !(steps[j].op == "rename" && steps[j].to == record);)
      dataSynced |= steps[j].op == "sync" && steps[j].path == data;
    EXPECT_TRUE(dataSynced) << "rename " << i;
    ASSERT_LT(i + 1, steps.size());
    EXPECT_EQ(steps[i + 1].op, "syncdir");
  }
  // The first answer, a checkpoint every 8 MiB, and the pause.
  EXPECT_GE(renames, 2);
}

// A process killed with SIGKILL part-way through, three times, and run once more: the file
// comes whole, for little more than its own size in all. Until the last run the services send
// at 640 KiB/s, in pieces of a tenth of a second that are as long as the transport's buffer:
// the kill follows a read, so it finds no piece half-sent (what a link's own buffers hold when
// the process dies is lost to any client).
TEST_F(KeptTest, KilledAndStartedAgainContinues) {
  Fault({{"rate_bps", 655360}});
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> point(kSize / 10, kSize / 2);
  std::vector<int64_t> points = {point(rng), point(rng), point(rng)};
  std::sort(points.begin(), points.end());
  auto run = [&](std::optional<int64_t> killAt) -> std::string {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {ORLITH_FETCH,      "--ca",       svc_->CaFile(), "--sha256",
                                     Sha256Hex(*body_), "--progress", Url()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, ORLITH_FETCH, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    std::string last;
    char line[512];
    while (std::fgets(line, sizeof line, in)) {
      last = line;
      long long received = 0, total = 0;
      if (killAt && std::sscanf(line, "at %lld %lld", &received, &total) == 2 && received >= *killAt) {
        ::kill(pid, SIGKILL);
        break;
      }
    }
    std::fclose(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (killAt) {
      EXPECT_TRUE(WIFSIGNALED(status)) << "the run ended before byte " << *killAt;
      return {};
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    while (!last.empty() && last.back() == '\n') last.pop_back();
    return last;
  };
  for (int64_t at : points) run(at);
  ASSERT_TRUE(svc_->ClearFaults());
  const std::string path = run(std::nullopt);
  EXPECT_EQ(Slurp(path), *body_);
  const auto requests = Requests();
  const uint64_t sent = BytesSent();
  std::cout << "bytes sent for a " << kSize << "-byte file killed at " << points[0] << ", " << points[1] << ", "
            << points[2] << ": " << sent << " in " << requests.size() << " requests\n";
  EXPECT_EQ(requests.size(), points.size() + 1);
  EXPECT_LE(sent, kSize + kSize / 50);
}

// The limit paces a download under way; lifted, it holds back nothing. Only the lower bound is
// checked here: how close to the limit it stays is the benchmark's to measure.
TEST_F(KeptTest, TheSpeedLimitHoldsTheDownloadBack) {
  download::SetSpeedLimit(4 << 20);
  const auto start = std::chrono::steady_clock::now();
  auto path = Fetch(Sha256Hex(*body_));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  // 3 s at the limit, less the half second of lateness the pacing may make up.
  EXPECT_GE(took, 2000ms);
  EXPECT_EQ(download::SpeedLimit(), 4 << 20);
  download::SetSpeedLimit(0);
  EXPECT_EQ(download::SpeedLimit(), 0);
}

}  // namespace
