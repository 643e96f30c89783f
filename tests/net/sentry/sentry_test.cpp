#include "net/sentry/sentry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/errors/format.h"
#include "base/logging/log.h"
#include "support/env.h"
#include "support/server.h"
#include "system/build/build.h"

namespace sentrytest {
struct DiskFull {
  int64_t wanted;
};
}  // namespace sentrytest

namespace {

TEST(SentryDsn, ParsesKeyHostPathAndProject) {
  auto d = sentry::ParseDsn("https://pub123:legacysecret@errors.example.com:8443/base/path/42");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->EnvelopeUrl(), "https://errors.example.com:8443/base/path/api/42/envelope/");
  EXPECT_EQ(d->AuthHeader(), "Sentry sentry_version=7, sentry_client=orlith-sentry/1.0.0, sentry_key=pub123");

  auto plain = sentry::ParseDsn("http://k@127.0.0.1/7");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->EnvelopeUrl(), "http://127.0.0.1/api/7/envelope/");
}

TEST(SentryDsn, MalformedDsnsFailWithoutRepeatingTheKey) {
  for (const char* dsn : {"secretkey", "ftp://secretkey@host/1", "https://host/1", "https://:x@host/1",
                          "https://secretkey@host", "https://secretkey@host/", "https://secretkey@host/abc",
                          "https://secretkey@/1", "https://secretkey@host:port/1"}) {
    auto r = sentry::Init({.dsn = dsn});
    ASSERT_FALSE(r) << dsn;
    EXPECT_TRUE(r.error().Message().starts_with("invalid DSN: ")) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("secretkey"), std::string::npos) << r.error().Message();
  }
}

TEST(Sentry, EmptyDsnDisablesReporting) {
  ASSERT_TRUE(sentry::Init({.dsn = "", .release = "1"}));
  sentry::Capture(errors::New("nobody hears this"));
  EXPECT_TRUE(sentry::Flush(std::chrono::milliseconds(10)));
  sentry::Close();
}

struct Received {
  std::string auth, contentType, body;
};

class SentryDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    build::OverrideForTest(version_, "dev");  // lets the test CA in through the environment
    server_.Routes().Post("/api/42/envelope/", [this](const httplib::Request& req, httplib::Response& res) {
      entered_++;
      if (hang_) server_.Hang(std::chrono::seconds(60));
      std::this_thread::sleep_for(delay_);
      std::lock_guard lk(mu_);
      received_.push_back({req.get_header_value("X-Sentry-Auth"), req.get_header_value("Content-Type"), req.body});
      res.set_content("{}", "application/json");
    });
    ASSERT_GT(server_.Start(), 0);
    dsn_ = "https://pubkey77@127.0.0.1:" + std::to_string(server_.Port()) + "/42";
  }
  void TearDown() override {
    sentry::Close();
    sentry::SetEnabled(true);
    server_.Stop();
    build::OverrideForTest(version_, branch_);
  }
  std::vector<Received> Got() {
    std::lock_guard lk(mu_);
    return received_;
  }

  std::string version_ = build::Version();
  std::string branch_ = build::Branch();
  testsupport::ScopedEnv ca_{"ORLITH_LAUNCHER_CA_BUNDLE", testsupport::CaFile()};
  testsupport::HttpServer server_;
  std::string dsn_;
  std::atomic<bool> hang_{false};
  std::atomic<int> entered_{0};  // requests that reached the handler
  std::chrono::milliseconds delay_{0};
  std::mutex mu_;
  std::vector<Received> received_;
};

TEST_F(SentryDelivery, EnvelopeCarriesTheEventAndItsCauses) {
  int hookRuns = 0;
  ASSERT_TRUE(sentry::Init({.dsn = dsn_,
                            .release = "2026.01.21-11273a4",
                            .dist = "release",
                            .environment = "linux/amd64",
                            .beforeSend = [&](nlohmann::json& event) {
                              hookRuns++;
                              event["extra"]["channel"] = "pre-release";
                            }}));
  auto leaf = errors::Typed(sentrytest::DiskFull{512}, "no space left on device");
  auto err = errors::Errorf("failed to write legal file: %w", errors::Wrap("write eula.txt", leaf));
  sentry::Capture(err);
  ASSERT_TRUE(sentry::Flush(std::chrono::seconds(10)));
  EXPECT_EQ(hookRuns, 1);

  auto got = Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].auth, "Sentry sentry_version=7, sentry_client=orlith-sentry/1.0.0, sentry_key=pubkey77");
  EXPECT_EQ(got[0].contentType, "application/x-sentry-envelope");

  std::istringstream in(got[0].body);
  std::string headerLine, itemLine, payload, rest;
  std::getline(in, headerLine);
  std::getline(in, itemLine);
  std::getline(in, payload);
  std::getline(in, rest);
  EXPECT_TRUE(rest.empty() && in.eof());

  auto header = nlohmann::json::parse(headerLine);
  auto item = nlohmann::json::parse(itemLine);
  auto event = nlohmann::json::parse(payload);
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], payload.size());
  EXPECT_TRUE(std::regex_match(event["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(header["event_id"], event["event_id"]);
  EXPECT_TRUE(header.contains("sent_at"));
  EXPECT_FALSE(header.contains("dsn"));

  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["release"], "2026.01.21-11273a4");
  EXPECT_EQ(event["dist"], "release");
  EXPECT_EQ(event["environment"], "linux/amd64");
  EXPECT_TRUE(
      std::regex_match(event["timestamp"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(event["extra"], (nlohmann::json{{"channel", "pre-release"}}));

  auto values = event["exception"]["values"];
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]["type"], "sentrytest::DiskFull");
  EXPECT_EQ(values[0]["value"], "no space left on device");
  EXPECT_EQ(values[1]["value"], "write eula.txt: no space left on device");
  EXPECT_EQ(values[2]["type"], "Error");
  EXPECT_EQ(values[2]["value"], "failed to write legal file: write eula.txt: no space left on device");
}

TEST_F(SentryDelivery, FlushWaitsForDelivery) {
  delay_ = std::chrono::milliseconds(300);
  ASSERT_TRUE(sentry::Init({.dsn = dsn_}));
  for (int i = 0; i < 3; i++) sentry::Capture(errors::Errorf("failure %d", i));
  ASSERT_TRUE(sentry::Flush(std::chrono::seconds(10)));
  auto got = Got();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; i++) {
    auto event = nlohmann::json::parse(got[i].body.substr(got[i].body.find('\n', got[i].body.find('\n') + 1) + 1));
    EXPECT_EQ(event["exception"]["values"][0]["value"], "failure " + std::to_string(i));
  }
}

// What was captured without consent, or waited in the queue when it was withdrawn, is never
// sent; the one event already on the wire may arrive.
TEST_F(SentryDelivery, WithdrawnConsentDropsTheQueueAndEveryLaterCapture) {
  delay_ = std::chrono::milliseconds(300);
  ASSERT_TRUE(sentry::Init({.dsn = dsn_}));
  sentry::Capture(errors::New("on the wire"));
  sentry::Capture(errors::New("queued"));
  // Until the first one is being sent.
  for (int i = 0; i < 1000 && entered_ == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(entered_, 1);
  sentry::SetEnabled(false);
  EXPECT_FALSE(sentry::Enabled());
  sentry::Capture(errors::New("while off"));
  ASSERT_TRUE(sentry::Flush(std::chrono::seconds(10)));
  sentry::SetEnabled(true);
  sentry::Capture(errors::New("after consent"));
  ASSERT_TRUE(sentry::Flush(std::chrono::seconds(10)));

  std::string all;
  for (const auto& r : Got()) all += r.body;
  EXPECT_EQ(Got().size(), 2u);
  EXPECT_NE(all.find("on the wire"), std::string::npos);
  EXPECT_NE(all.find("after consent"), std::string::npos);
  EXPECT_EQ(all.find("queued"), std::string::npos);
  EXPECT_EQ(all.find("while off"), std::string::npos);
}

TEST_F(SentryDelivery, FlushGivesUpAtItsTimeOutAndCloseAbortsTheDelivery) {
  hang_ = true;
  ASSERT_TRUE(sentry::Init({.dsn = dsn_}));
  sentry::Capture(errors::New("stuck"));
  EXPECT_FALSE(sentry::Flush(std::chrono::milliseconds(300)));
  auto start = std::chrono::steady_clock::now();
  sentry::Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not the 30 s send time-out
  sentry::Capture(errors::New("after close"));
  EXPECT_TRUE(sentry::Flush(std::chrono::milliseconds(10)));
}

TEST_F(SentryDelivery, CaptureRightBeforeAFatalStopIsDelivered) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the forked child reaches this process's server
  delay_ = std::chrono::milliseconds(300);
  EXPECT_EXIT(
      {
        if (!sentry::Init({.dsn = dsn_})) std::_Exit(3);
        sentry::Capture(errors::New("captured before the stop"));
        logging::Fatal("stopping");
      },
      testing::ExitedWithCode(1), "stopping");
  auto got = Got();
  ASSERT_EQ(got.size(), 1u) << "the fatal stop waited for the report";
  EXPECT_NE(got[0].body.find("captured before the stop"), std::string::npos);
}

TEST_F(SentryDelivery, FailedDeliveryLogsNoSecret) {
  testsupport::LogCapture logs;
  server_.Stop();  // nothing listens any more
  ASSERT_TRUE(sentry::Init({.dsn = dsn_}));
  sentry::Capture(errors::New("unheard"));
  EXPECT_TRUE(sentry::Flush(std::chrono::seconds(10)));
  EXPECT_FALSE(logs.Matching({"error report not delivered"}).empty());
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("pubkey77"), std::string::npos) << line;
}

}  // namespace
