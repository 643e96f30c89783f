// The published demo content: patch plans per installed build, downloads with lengths and
// ranges, the patches really leading from one build to the next (checked with quarn), and
// the version manifests with their archives.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "oauth_flow.h"

namespace {

namespace fs = std::filesystem;
using testsupport::MakeRequest;

// Defined at the end of the file, after the OpenSSL header. Both unnamed namespace blocks are the
// same namespace within this file, so this declares that very function.
std::string Sha256Hex(const std::string& data);

// Returns the command's exit status, or -1 if the shell did not exit normally. For a pipeline it
// is the status of the last command.
int Sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One server process and one sign-in serve every test of this suite. Whatever a test changes on
// the server stays for the tests after it, so such a test must put it back.
class DevServicesContent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::DevServicesOptions opts;
    opts.contentDir = testsupport::TestContentDir();
    auto s = testsupport::DevServicesProcess::Start(opts);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // Ownership moves to the static raw pointer, and TearDownTestSuite deletes it.
    svc_ = s->release();
    token_ = devtest::SignInTokens(*svc_, "tester")["access_token"];
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  testsupport::DevServicesProcess& S() { return *svc_; }

  // A transport error is recorded as a test failure and yields an empty response, so callers can
  // go on to look at the status. With `auth` false no Authorization header is sent at all.
  http::Response Get(const std::string& url, bool auth = true) {
    auto req = MakeRequest(url);
    if (auth) req.headers.Set("Authorization", "Bearer " + token_);
    auto res = S().Client().Do(std::move(req));
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Message());
    return res ? *res : http::Response{};
  }
  http::Response Plan(const std::string& tail, bool auth = true) {
    return Get(S().Url("account-data", "/patches/" + tail), auth);
  }
  // Reduces a plan to its (from, to) pairs in the order the server lists them; the order matters
  // because each patch builds on the one before.
  std::vector<std::pair<int, int>> Steps(const std::string& tail) {
    auto res = Plan(tail);
    EXPECT_EQ(res.statusCode, 200) << tail << ": " << res.body;
    std::vector<std::pair<int, int>> out;
    auto plan = nlohmann::json::parse(res.body, nullptr, false);
    for (const auto& s : plan["steps"]) out.emplace_back(s["from"], s["to"]);
    return out;
  }

  static testsupport::DevServicesProcess* svc_;
  static std::string token_;
};
testsupport::DevServicesProcess* DevServicesContent::svc_ = nullptr;
std::string DevServicesContent::token_;

TEST_F(DevServicesContent, PatchlinesAnnounceTheNewestBuilds) {
  auto data =
      nlohmann::json::parse(Get(S().Url("account-data", "/my-account/get-launcher-data?os=linux&arch=amd64")).body);
  EXPECT_EQ(data["patchlines"]["release"]["newest"], 3);
  EXPECT_EQ(data["patchlines"]["beta"]["newest"], 2);
  EXPECT_FALSE(data["patchlines"]["release"]["buildVersion"].get<std::string>().empty());
  auto windows =
      nlohmann::json::parse(Get(S().Url("account-data", "/my-account/get-launcher-data?os=windows&arch=amd64")).body);
  EXPECT_TRUE(windows["patchlines"].empty());
}

TEST_F(DevServicesContent, PlanFromEveryInstalledBuild) {
  using Steps_ = std::vector<std::pair<int, int>>;
  // With release at 3, build 0 gets the single full patch 0 to 3, while build 1 is led through 2.
  // Build 5 is above the newest, so its plan starts from 0 again. Beta ends at 2.
  const std::pair<const char*, Steps_> cases[] = {
      {"linux/amd64/release/0", {{0, 3}}}, {"linux/amd64/release/1", {{1, 2}, {2, 3}}},
      {"linux/amd64/release/2", {{2, 3}}}, {"linux/amd64/release/5", {{0, 3}}},  // newer than the newest: reinstall
      {"linux/amd64/beta/0", {{0, 2}}},    {"linux/amd64/beta/1", {{1, 2}}},
  };
  for (const auto& [tail, want] : cases) EXPECT_EQ(Steps(tail), want) << tail;
}

TEST_F(DevServicesContent, PlanRefusals) {
  // An unknown channel and a platform without content are 404, whereas a build that is not a
  // non-negative number is 400. The last check repeats a valid path without the token to get 401.
  const std::pair<const char*, int> cases[] = {{"linux/amd64/nightly/0", 404},
                                               {"windows/amd64/release/0", 404},
                                               {"linux/amd64/release/one", 400},
                                               {"linux/amd64/release/-1", 400}};
  for (const auto& [tail, status] : cases) EXPECT_EQ(Plan(tail).statusCode, status) << tail;
  EXPECT_EQ(Plan("linux/amd64/release/0", false).statusCode, 401);
}

TEST_F(DevServicesContent, PlanFollowsTheAdminNewestBuild) {
  // With the newest build set to 2, the plan from 1 loses its second step and the plan from 0 ends
  // at 2 instead of 3.
  ASSERT_TRUE(S().Admin("POST", "/patchline", {{"channel", "release"}, {"newest", 2}}).has_value());
  auto from1 = Steps("linux/amd64/release/1");
  auto from0 = Steps("linux/amd64/release/0");
  ASSERT_TRUE(S().Admin("POST", "/patchline", {{"channel", "release"}, {"newest", 9}}).has_value());
  auto beyond = Steps("linux/amd64/release/1");
  // Null lifts the setting, so that release leads to build 3 again for the tests that share this
  // server. The plans are compared only afterwards, so a mismatch in them cannot leave the setting
  // behind.
  ASSERT_TRUE(S().Admin("POST", "/patchline", {{"channel", "release"}, {"newest", nullptr}}).has_value());
  EXPECT_EQ(from1, (std::vector<std::pair<int, int>>{{1, 2}}));
  EXPECT_EQ(from0, (std::vector<std::pair<int, int>>{{0, 2}}));
  EXPECT_TRUE(beyond.empty()) << "no patch leads to a build that does not exist";
}

// Downloads a plan's files and applies them with quarn, checking each result against its signature.
TEST_F(DevServicesContent, StepPatchesTakeBuildOneToThree) {
  fs::path work = fs::temp_directory_path() / ("devservices-apply-" + std::to_string(getpid()));
  fs::remove_all(work);
  // The empty directory plays the part of build 0, the base that full patches are applied to.
  fs::create_directories(work / "empty");
  // Fetches without the token, checks the announced length against the bytes received and returns
  // the path of the saved file, ready for a command line.
  auto save = [&](const std::string& url, const std::string& name) {
    auto res = Get(url, false);
    EXPECT_EQ(res.statusCode, 200) << url;
    EXPECT_EQ(res.headers.Get("Content-Length").value_or(""), std::to_string(res.body.size()));
    // The unnamed stream closes at the end of this statement, so the file is complete before quarn
    // opens it.
    std::ofstream(work / name, std::ios::binary) << res.body;
    return (work / name).string();
  };
  const std::string quarn = ORLITH_DEVSERVICES_QUARN;
  auto install = nlohmann::json::parse(Plan("linux/amd64/release/0").body)["steps"];
  ASSERT_EQ(install.size(), 1u);
  ASSERT_TRUE(install[0]["pwr"].get<std::string>().starts_with(S().Url("launcher", "/static/")));
  auto pwr = save(install[0]["pwr"], "full.pwr");
  auto sig = save(install[0]["sig"], "3.sig");
  // The full patch makes build 3 in `b3`, which is the reference for the stepwise result below.
  ASSERT_EQ(Sh(quarn + " apply " + pwr + " " + (work / "empty").string() + " --out " + (work / "b3").string() +
               " 2>/dev/null"),
            0);
  EXPECT_EQ(Sh(quarn + " verify " + sig + " " + (work / "b3").string() + " >/dev/null 2>&1"), 0);

  // Makes build 1 in `b`. Its patch is fetched by its direct address, because the plan for build 0
  // goes straight to 3 and never names it.
  ASSERT_EQ(Sh(quarn + " apply " + save(S().Url("launcher", "/static/game/release/linux-amd64/0-1.pwr"), "b1.pwr") +
               " " + (work / "empty").string() + " --out " + (work / "b").string() + " 2>/dev/null"),
            0);
  auto steps = nlohmann::json::parse(Plan("linux/amd64/release/1").body)["steps"];
  ASSERT_EQ(steps.size(), 2u);
  // Patches `b` in place, first from 1 to 2 and then from 2 to 3. A failed step ends the test, as
  // the next patch would meet the wrong base. Each step has a stage directory of its own.
  for (const auto& step : steps) {
    std::string n = std::to_string(step["to"].get<int>());
    ASSERT_EQ(Sh(quarn + " apply " + save(step["pwr"], "step" + n + ".pwr") + " " + (work / "b").string() +
                 " --in-place --stage " + (work / ("stage" + n)).string() + " 2>/dev/null"),
              0)
        << "step to " << n;
    EXPECT_EQ(Sh(quarn + " verify " + save(step["sig"], n + ".sig") + " " + (work / "b").string() + " >/dev/null 2>&1"),
              0)
        << "build " << n;
  }
  // diff exits with 0 only if both trees agree, so two steps from build 1 must end in the same
  // files as a fresh install.
  EXPECT_EQ(Sh("diff -r " + (work / "b").string() + " " + (work / "b3").string()), 0);
  // Compares the patch from 2 to 3, saved in the loop as step3.pwr, with the full one; it must be
  // less than half as large.
  EXPECT_LT(fs::file_size(work / "step3.pwr"), fs::file_size(work / "full.pwr") / 2) << "step patches carry edits only";
  fs::remove_all(work);
}

TEST_F(DevServicesContent, DownloadsAnswerByteRanges) {
  std::string url = S().Url("launcher", "/static/game/beta/linux-amd64/0-2.pwr");
  auto full = Get(url, false);
  ASSERT_EQ(full.statusCode, 200);
  // Makes sure that all offsets used below lie inside the file.
  ASSERT_GT(full.body.size(), 1000u);
  EXPECT_EQ(full.headers.Get("Accept-Ranges").value_or(""), "bytes");
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  size_t n = full.body.size();
  const Case cases[] = {
      {"bytes=10-19", 206, full.body.substr(10, 10), "bytes 10-19/" + std::to_string(n)},
      {"bytes=-5", 206, full.body.substr(n - 5),
       "bytes " + std::to_string(n - 5) + "-" + std::to_string(n - 1) + "/" + std::to_string(n)},
      {"bytes=" + std::to_string(n - 3) + "-", 206, full.body.substr(n - 3), ""},
      {"bytes=" + std::to_string(n) + "-", 416, "", "bytes */" + std::to_string(n)},
  };
  for (const auto& c : cases) {
    auto req = MakeRequest(url);
    req.headers.Set("Range", c.range);
    auto res = S().Client().Do(std::move(req));
    ASSERT_TRUE(res.has_value()) << c.range;
    EXPECT_EQ(res->statusCode, c.status) << c.range;
    EXPECT_EQ(res->body, c.body) << c.range;
    if (!c.contentRange.empty()) {
      EXPECT_EQ(res->headers.Get("Content-Range").value_or(""), c.contentRange) << c.range;
    }
  }
  // HEAD must announce the same length as the full download.
  auto head = S().Client().Do(MakeRequest(url, "HEAD"));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->headers.Get("Content-Length").value_or(""), std::to_string(n));
  EXPECT_EQ(Get(S().Url("launcher", "/static/game/beta/linux-amd64/9-10.pwr"), false).statusCode, 404);
  // A path that climbs out of the static directory must not reach the index.
  EXPECT_EQ(Get(S().Url("launcher", "/static/../index.json"), false).statusCode, 404);
}

TEST_F(DevServicesContent, JavaManifestNamesAnArchiveWithItsChecksumAndOneTopDirectory) {
  for (const char* channel : {"release", "beta"}) {
    auto res = Get(S().Url("launcher", std::string("/version/") + channel + "/jre.json"), false);
    ASSERT_EQ(res.statusCode, 200) << channel;
    auto m = nlohmann::json::parse(res.body);
    EXPECT_FALSE(m["version"].get<std::string>().empty());
    auto rel = m["download_url"]["linux"]["amd64"];
    auto archive = Get(rel["url"], false);
    ASSERT_EQ(archive.statusCode, 200);
    // The checksum is computed over the bytes as downloaded and must equal the manifest's
    // lower-case hex text.
    EXPECT_EQ(Sha256Hex(archive.body), rel["sha256"].get<std::string>()) << channel;
    fs::path file = fs::temp_directory_path() / ("devservices-jre-" + std::to_string(getpid()) + ".tar.gz");
    std::ofstream(file, std::ios::binary) << archive.body;
    std::string top = "jre-" + m["version"].get<std::string>() + "/";
    // The final grep exits with 1 when no line reaches it, meaning that every entry begins with
    // the top directory. An unreadable archive would give 1 as well, but then the next check,
    // which wants 0, fails.
    EXPECT_EQ(Sh("tar tzf " + file.string() + " | grep -v '^" + top + "' | grep -q ."), 1) << "entries outside " << top;
    // `-x` matches whole lines, so the entry has to be exactly bin/java under the top directory.
    EXPECT_EQ(Sh("tar tzf " + file.string() + " | grep -qx '" + top + "bin/java'"), 0);
    fs::remove(file);
  }
  EXPECT_EQ(Get(S().Url("launcher", "/version/nightly/jre.json"), false).statusCode, 404);
  EXPECT_EQ(Get(S().Url("launcher", "/version/dev/launcher.json"), false).statusCode, 404) << "no launcher archive yet";
}

// Uses a server and a content directory of its own, because it needs launcher archives that the
// shared content does not have. The files are in place before the server starts.
TEST(DevServicesLauncherHook, ManifestListsTheArchivesPutInTheLauncherDirectory) {
  fs::path content = fs::temp_directory_path() / ("devservices-hook-" + std::to_string(getpid()));
  fs::create_directories(content / "static" / "launcher" / "release");
  // The file ends with a newline that must not appear in the manifest's version.
  std::ofstream(content / "static" / "launcher" / "release" / "version.txt") << "2027.01.02-abc1234\n";
  // Any bytes will do, since the test compares only the checksum and the downloaded body and never
  // unpacks them.
  std::string archive = "pretend this is a tar.gz";
  std::ofstream(content / "static" / "launcher" / "release" / "linux-amd64.tar.gz", std::ios::binary) << archive;
  testsupport::DevServicesOptions opts;
  opts.contentDir = content.string();
  auto s = testsupport::DevServicesProcess::Start(opts);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto res = (*s)->Client().Do(MakeRequest((*s)->Url("launcher", "/version/release/launcher.json")));
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(res->statusCode, 200) << res->body;
  auto m = nlohmann::json::parse(res->body);
  EXPECT_EQ(m["version"], "2027.01.02-abc1234");
  auto rel = m["download_url"]["linux"]["amd64"];
  EXPECT_EQ(rel["sha256"], Sha256Hex(archive));
  // Follows the manifest's own address, so the link is tested along with the checksum.
  auto file = (*s)->Client().Do(MakeRequest(rel["url"]));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->body, archive);
  // Destroys the server object before its content directory is deleted.
  s->reset();
  fs::remove_all(content);
}

}  // namespace

#include <openssl/sha.h>

namespace {
std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // Two hex digits for each of the 32 digest bytes and one terminator, 65 in all. Each snprintf
  // writes two digits and a zero that the next one overwrites; the last zero ends the string.
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}
}  // namespace
