// Sign-ins outlive a restart of the services on the same data directory: tokens, rotation,
// revocation, expiry and EULA acceptance come back from state.json, which holds token hashes
// only; a state file that cannot be read leaves the services starting with nobody signed in.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "oauth_flow.h"

namespace {

namespace fs = std::filesystem;
using Process = std::unique_ptr<testsupport::DevServicesProcess>;

Process Start(const std::string& dataDir = "") {
  testsupport::DevServicesOptions opts;
  opts.dataDir = dataDir;
  auto s = testsupport::DevServicesProcess::Start(opts);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? std::move(*s) : nullptr;
}

// The same data directory, served by a new process; `old` is stopped first.
Process Restart(testsupport::DevServicesProcess& old) {
  EXPECT_EQ(old.Stop(), 0);
  return Start(old.DataDir());
}

devtest::Reply Refresh(const testsupport::DevServicesProcess& s, const std::string& rt) {
  return devtest::PostForm(s,
                           {{"grant_type", "refresh_token"}, {"client_id", "orlith-launcher"}, {"refresh_token", rt}});
}

// Status and body of the launcher data the access token `at` gets.
std::pair<int, nlohmann::json> LauncherData(const testsupport::DevServicesProcess& s, const std::string& at) {
  http::Request req(
      testsupport::MakeRequest(s.Url("account-data", "/my-account/get-launcher-data?os=linux&arch=amd64")));
  req.headers.Set("Authorization", "Bearer " + at);
  auto res = s.Client().Do(std::move(req));
  if (!res) return {-1, {}};
  return {res->statusCode, nlohmann::json::parse(res->body, nullptr, false)};
}

int AcceptEula(const testsupport::DevServicesProcess& s, const std::string& at) {
  http::Request req(testsupport::MakeRequest(s.Url("account-data", "/my-account/accept-eula"), "POST"));
  req.headers.Set("Authorization", "Bearer " + at);
  auto res = s.Client().Do(std::move(req));
  return res ? res->statusCode : -1;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Sha256Hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

TEST(DevServicesRestart, SignInsRotationRevocationAndExpirySurviveRestarts) {
  Process first = Start();
  ASSERT_TRUE(first);
  auto demo = devtest::SignInTokens(*first, "demo");
  auto revoked = devtest::SignInTokens(*first, "tester");
  auto expired = devtest::SignInTokens(*first, "empty");
  ASSERT_EQ(AcceptEula(*first, demo["access_token"]), 204);
  // Rotated before the restart: the first refresh token is spent.
  auto rotated = Refresh(*first, demo["refresh_token"]);
  ASSERT_EQ(rotated.status, 200) << rotated.body.dump();
  ASSERT_TRUE(first->Admin("POST", "/revoke", {{"username", "tester"}}).has_value());
  ASSERT_TRUE(first->Admin("POST", "/expire", {{"username", "empty"}}).has_value());

  Process second = Restart(*first);
  ASSERT_TRUE(second);
  auto [status, data] = LauncherData(*second, rotated.body["access_token"]);
  EXPECT_EQ(status, 200) << "a current access token still works";
  EXPECT_TRUE(data.contains("eula_accepted_at")) << data.dump();
  EXPECT_EQ(LauncherData(*second, revoked["access_token"]).first, 401);
  EXPECT_EQ(Refresh(*second, revoked["refresh_token"]).status, 400) << "revocation outlives the restart";
  EXPECT_EQ(LauncherData(*second, expired["access_token"]).first, 401) << "expiry outlives the restart";
  auto renewed = Refresh(*second, expired["refresh_token"]);
  EXPECT_EQ(renewed.status, 200) << renewed.body.dump();
  auto next = Refresh(*second, rotated.body["refresh_token"]);
  ASSERT_EQ(next.status, 200) << next.body.dump();
  EXPECT_EQ(LauncherData(*second, next.body["access_token"]).first, 200);

  // A token rotated before the restart, replayed after it, ends the family: the tokens the
  // last refresh gave stop working too, now and after another restart.
  Process third = Restart(*second);
  ASSERT_TRUE(third);
  auto replay = Refresh(*third, rotated.body["refresh_token"]);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.body.value("error", ""), "invalid_grant");
  EXPECT_EQ(LauncherData(*third, next.body["access_token"]).first, 401);
  Process fourth = Restart(*third);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(LauncherData(*fourth, next.body["access_token"]).first, 401);
  EXPECT_EQ(Refresh(*fourth, next.body["refresh_token"]).status, 400);
  EXPECT_EQ(LauncherData(*fourth, renewed.body["access_token"]).first, 200) << "other families are untouched";
}

TEST(DevServicesRestart, StateFileHoldsHashesOnlyAndIsPrivate) {
  Process s = Start();
  ASSERT_TRUE(s);
  auto demo = devtest::SignInTokens(*s, "demo");
  auto rotated = Refresh(*s, demo["refresh_token"]);
  ASSERT_EQ(rotated.status, 200);

  std::string path = s->DataDir() + "/state.json";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string file = Slurp(path);
  for (const auto& tokens : {demo, rotated.body}) {
    for (const char* key : {"access_token", "refresh_token"}) {
      std::string token = tokens[key];
      EXPECT_EQ(file.find(token), std::string::npos) << key << " in clear";
      EXPECT_NE(file.find(Sha256Hex(token)), std::string::npos) << key << " hash missing";
    }
  }
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(DevServicesRestart, UnreadableStateFileStartsSignedOut) {
  // A file left by a session before the damage: its tokens must not come back half-read.
  Process donor = Start();
  ASSERT_TRUE(donor);
  auto before = devtest::SignInTokens(*donor, "demo");
  ASSERT_EQ(donor->Stop(), 0);
  std::string good = Slurp(donor->DataDir() + "/state.json");
  ASSERT_FALSE(good.empty());

  std::string badHash = good;
  auto at = badHash.find("\"sha256\": \"");
  ASSERT_NE(at, std::string::npos);
  badHash[at + 11] = 'Z';
  nlohmann::json future = nlohmann::json::parse(good);
  future["version"] = 99;
  nlohmann::json farTime = nlohmann::json::parse(good);
  farTime["access"][0]["expires_ms"] = int64_t{1} << 62;

  struct Case {
    const char* name;
    std::string content;  // empty: a directory in place of the file
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"not JSON", "\x01\x02 garbage"},
      {"malformed hash", badHash},
      {"unknown version", future.dump()},
      {"time out of range", farTime.dump()},
      {"directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = donor->DataDir() + "/" + std::to_string(&c - cases);
    fs::create_directories(dir);
    fs::copy(donor->DataDir() + "/accounts.json", dir);
    fs::copy(donor->DataDir() + "/tls", dir + "/tls");
    if (c.content.empty()) {
      fs::create_directory(dir + "/state.json");
    } else {
      std::ofstream(dir + "/state.json", std::ios::binary) << c.content;
    }
    Process s = Start(dir);
    ASSERT_TRUE(s);
    EXPECT_EQ(LauncherData(*s, before["access_token"]).first, 401);
    EXPECT_EQ(Refresh(*s, before["refresh_token"]).status, 400);
    EXPECT_NE(s->Log().find("unable to load the sign-in state"), std::string::npos) << s->Log();
    // A new sign-in works, and replaces the damaged file when it can.
    auto fresh = devtest::SignInTokens(*s, "demo");
    EXPECT_EQ(LauncherData(*s, fresh["access_token"]).first, 200);
    if (!c.content.empty()) {
      auto saved = nlohmann::json::parse(Slurp(dir + "/state.json"), nullptr, false);
      EXPECT_FALSE(saved.is_discarded());
    }
  }
}

}  // namespace
