// The launcher package against a stand-in manifest and download service: the check's rules,
// the apply's failure table (each leaves the running launcher alone, without the unpacked
// version or the download), and a successful apply, which starts the new executable as the
// update helper with the hand-over's ten arguments and ends the process with status 0.
//
// The "new launcher" in the archives records its arguments instead of taking over: a real
// helper would replace the running executable, which here is this test.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strfmt/strfmt.h"
#include "install/extract/fixtures.h"
#include "install/pkg/pkg.h"
#include "install/updater/recording_listen.h"
#include "net/jsonapi/json.h"
#include "services/endpoints/endpoints.h"
#include "support/env.h"
#include "support/server.h"
#include "system/build/build.h"
#include "system/orlith/orlith.h"

namespace {

using testsupport::Sha256Hex;

namespace fs = std::filesystem;
using fixtures::Entry;

// Storage paths are fixed on first use: the data home and the trusted CA come first.
// A death test's child runs this again and keeps its parent's directory.
const std::string kHome = [] {
  const std::string& dir = testsupport::DataHome("pkg-launcher-test");
  ::setenv("ORLITH_LAUNCHER_CA_BUNDLE", testsupport::CaFile().c_str(), 1);
  return dir;
}();
const std::string kArgsFile = kHome + "/helper-args.txt";

constexpr const char* kNewVersion = "2026.02.01-next";

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TarGz(const std::vector<Entry>& entries) {
  std::string p = kHome + "/fixture.tar.gz";
  fixtures::WriteTarGz(p, entries);
  std::string data = Read(p);
  fs::remove(p);
  return data;
}

// A launcher archive whose executable answers -test with `status` and otherwise writes its
// arguments, one a line, to kArgsFile.
std::string LauncherArchive(int status) {
  return TarGz({{"bin/", "", 0755, Entry::Dir},
                {"bin/orlith-launcher",
                 "#!/bin/sh\n[ \"$1\" = -test ] && exit " + std::to_string(status) + "\nprintf '%s\\n' \"$@\" > " +
                     kArgsFile + ".tmp && mv " + kArgsFile + ".tmp " + kArgsFile + "\n",
                 0644}});
}

bool DownloadsEmpty() {
  std::error_code ec;
  return !fs::exists(orlith::DownloadsDir()) || fs::is_empty(orlith::DownloadsDir(), ec);
}

class LauncherPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = server_.Routes();
    r.Get(R"(/version/([^/]+)/launcher\.json)", [this](const httplib::Request& req, httplib::Response& res) {
      manifestRequests_++;
      std::lock_guard lk(mu_);
      if (manifestStatus_ != 200 || req.matches[1] != build::Branch()) {
        res.status = req.matches[1] != build::Branch() ? 404 : manifestStatus_;
        return;
      }
      res.set_content(manifest_.dump(), "application/json");
    });
    r.Get(R"(/static/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.Start();
    endpoints::ResetForTest("localhost:" + std::to_string(server_.Port()));
    pkg::InvalidateVersionManifests();

    good_ = LauncherArchive(0);
    files_["launcher.tar.gz"] = good_;
    SetManifest(kNewVersion, {{"linux", {{"amd64", {{"url", Url("launcher.tar.gz")}, {"sha256", Sha256Hex(good_)}}}}}});
    fs::remove_all(orlith::InstallRoot());
    fs::remove_all(orlith::DownloadsDir());
    fs::remove(kArgsFile);
  }
  void TearDown() override {
    server_.Stop();
    endpoints::ResetForTest();
    build::OverrideForTest(build::Version(), "dev");
    build::OverrideSelfUpdatesForTest(true);
  }

  std::string Url(const std::string& name) const { return server_.Url("launcher.localhost") + "/static/" + name; }
  void SetManifest(std::string version, nlohmann::json urls) {
    std::lock_guard lk(mu_);
    manifest_ = {{"version", std::move(version)}, {"download_url", std::move(urls)}};
    pkg::InvalidateVersionManifests();
  }
  pkg::LauncherUpdate Update(const std::string& file, const std::string& sha) {
    return pkg::LauncherUpdate(kNewVersion, verget::Release{Url(file), sha});
  }

  testsupport::HttpServer server_;
  std::mutex mu_;
  nlohmann::json manifest_;
  std::map<std::string, std::string> files_;
  int manifestStatus_ = 200;
  std::atomic<int> manifestRequests_ = 0;
  std::string good_;
};

TEST_F(LauncherPackage, OnlyReleaseAndStageBuildsAskForTheManifest) {
  testsupport::LogCapture log;
  pkg::Launcher launcher;
  auto dev = launcher.CheckForUpdate(nullptr, nullptr);
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  EXPECT_EQ(*dev, nullptr);
  EXPECT_EQ(manifestRequests_, 0);
  EXPECT_EQ(log.Matching({"level=WARN", "msg=\"skipping launcher update check since branch cannot self-update\"",
                          "branch=dev", "version=" + build::Version()})
                .size(),
            1u);

  // A stage build asks its own branch's manifest; it does not trust the CA named in the
  // environment (only development builds and the test-only launcher variants do), so the
  // request fails here, but it is made.
  build::OverrideForTest(build::Version(), "stage");
  auto stage = launcher.CheckForUpdate(nullptr, nullptr);
  EXPECT_FALSE(stage.has_value());
  EXPECT_EQ(manifestRequests_, 0);  // refused at the TLS handshake, before any request
  EXPECT_TRUE(log.Matching({"msg=\"skipping launcher update check"}).size() == 1u);
}

// A launcher that a package manager installed (built without self-update) leaves its updates
// to the package manager: even a release or stage build asks for no manifest.
TEST_F(LauncherPackage, APackagedLauncherAsksForNoManifest) {
  testsupport::LogCapture log;
  build::OverrideSelfUpdatesForTest(false);
  pkg::Launcher launcher;
  for (const char* branch : {"release", "stage"}) {
    build::OverrideForTest(build::Version(), branch);
    auto got = launcher.CheckForUpdate(nullptr, nullptr);
    ASSERT_TRUE(got.has_value()) << branch << ": " << got.error().Message();
    EXPECT_EQ(*got, nullptr) << branch;
  }
  EXPECT_EQ(manifestRequests_, 0);
  EXPECT_EQ(log.Matching({"level=INFO",
                          "msg=\"skipping launcher update check since the package manager updates this launcher\"",
                          "version=" + build::Version()})
                .size(),
            2u);
}

TEST_F(LauncherPackage, ManifestDecidesTheUpdate) {
  testsupport::LogCapture log;
  pkg::Launcher launcher;
  auto got = launcher.checkManifest();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto u = std::dynamic_pointer_cast<pkg::LauncherUpdate>(*got);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->install, kNewVersion);
  EXPECT_EQ(u->rel.URL, Url("launcher.tar.gz"));
  EXPECT_EQ(u->versionDir(), orlith::VersionDir("launcher", build::Branch(), kNewVersion));

  struct Case {
    std::string name;
    std::string version;
    nlohmann::json urls;
    bool update;
    std::string logged;  // the reported check problem, if any
  };
  const nlohmann::json amd64 = {{"linux", {{"amd64", {{"url", Url("x.tar.gz")}, {"sha256", "00"}}}}}};
  const std::vector<Case> cases = {
      {"same version", build::Version(), amd64, false, ""},
      {"older version", "2020.01.01-old", amd64, true, ""},
      {"no linux",
       kNewVersion,
       {{"windows", {{"amd64", {{"url", "u"}, {"sha256", "00"}}}}}},
       false,
       "error=\"no release found for platform linux/amd64\""},
      {"no amd64",
       kNewVersion,
       {{"linux", {{"arm64", {{"url", "u"}, {"sha256", "00"}}}}}},
       false,
       "error=\"no release found for platform linux/amd64\""},
      {"empty URL",
       kNewVersion,
       {{"linux", {{"amd64", {{"url", ""}, {"sha256", "00"}}}}}},
       false,
       "error=\"launcher version manifest has empty release URL\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetManifest(c.version, c.urls);
    size_t before = log.Matching({"msg=\"launcher update check error\""}).size();
    auto res = launcher.checkManifest();
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(*res != nullptr, c.update);
    auto errors = log.Matching({"level=ERROR", "msg=\"launcher update check error\""});
    EXPECT_EQ(errors.size(), before + (c.logged.empty() ? 0 : 1));
    if (!c.logged.empty() && !errors.empty()) {
      EXPECT_NE(errors.back().find(c.logged), std::string::npos) << errors.back();
    }
  }

  // The service failing is the check's own error.
  manifestStatus_ = 500;
  pkg::InvalidateVersionManifests();
  auto failed = launcher.checkManifest();
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(errors::As<jsonapi::StatusError>(failed.error()), nullptr);
  EXPECT_EQ(errors::As<jsonapi::StatusError>(failed.error())->StatusCode, 500);
}

TEST_F(LauncherPackage, FailedApplyLeavesNoVersionAndNoDownload) {
  const std::string failing = LauncherArchive(2);
  files_["failing.tar.gz"] = failing;
  const std::string nobin = TarGz({{"bin/", "", 0755, Entry::Dir}, {"bin/launcher", "x", 0755}});
  files_["nobin.tar.gz"] = nobin;
  files_["corrupt.tar.gz"] = good_.substr(0, good_.size() / 2);
  struct Case {
    std::string file;
    std::string sha;
    std::string want;  // the error text's beginning
  };
  const std::vector<Case> cases = {
      {"launcher.tar.gz", Sha256Hex("something else"), ""},  // the download's own checksum error
      {"missing.tar.gz", "", "error downloading file from"},
      {"corrupt.tar.gz", "", "error extracting launcher package: "},
      {"nobin.tar.gz", Sha256Hex(nobin), "could not find orlith-launcher binary"},
      {"failing.tar.gz", Sha256Hex(failing), "orlith-launcher binary is not functional"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto u = Update(c.file, c.sha);
    testsupport::RecordingListen listen;
    auto res = u.Apply(listen, ctx::Context::Background());
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Message().starts_with(c.want)) << res.error().Message();
    EXPECT_FALSE(fs::exists(u.versionDir()));
    EXPECT_TRUE(DownloadsEmpty());
    EXPECT_FALSE(fs::exists(kArgsFile));
  }
}

// Cancelled once the archive is in: the cancellation error, and nothing left behind.
TEST_F(LauncherPackage, CancelAfterTheDownload) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  struct CancelOnDownloaded final : update::Listen {
    ctx::CancelFunc cancel;
    void Event(const update::Event& e) const override {
      if (e.Message.ID == "downloading_launcher" && e.DownloadTotal > 0 && e.DownloadProgress == e.DownloadTotal)
        cancel();
    }
    void Notify(const update::Notification&) const override {}
  } listen;
  listen.cancel = cancel;
  auto u = Update("launcher.tar.gz", Sha256Hex(good_));
  auto res = u.Apply(listen, c);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(errors::Is(res.error(), update::ErrUpdateCanceled())) << res.error().Message();
  EXPECT_FALSE(fs::exists(u.versionDir()));
  EXPECT_TRUE(DownloadsEmpty());
}

// The apply's last step ends the process; it runs in a child of this test.
TEST_F(LauncherPackage, ApplyStartsTheHelperWithTheHandOverArgumentsAndExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto u = Update("launcher.tar.gz", Sha256Hex(good_));
  EXPECT_EXIT(
      {
        testsupport::RecordingListen listen;
        auto res = u.Apply(listen, ctx::Context::Background());
        std::fprintf(stderr, "apply returned: %s\n", res ? "ok" : res.error().Message().c_str());
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");

  for (int i = 0; i < 500 && !fs::exists(kArgsFile); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> args;
  std::istringstream lines(Read(kArgsFile));
  for (std::string l; std::getline(lines, l);) args.push_back(l);
  ASSERT_EQ(args.size(), 10u) << Read(kArgsFile);
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string bin = u.versionDir() + "/bin/orlith-launcher";
  EXPECT_EQ(args[0], "-start-pid");
  EXPECT_NE(args[1], std::to_string(::getpid()));  // the child's
  EXPECT_GT(std::stol(args[1]), 0);
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  const std::vector<std::string> want = {
      "-source-exe", bin, "-dest-exe", exe, "-launcher-patchline", build::Branch(), "-launcher-version", kNewVersion};
  EXPECT_EQ(rest, want);
  // The helper runs from the unpacked version, which stays for it; the archive is gone.
  EXPECT_TRUE(fs::exists(bin));
  EXPECT_TRUE(DownloadsEmpty());
}

}  // namespace
