// The account record: its exact JSON, the token expiry rules, the file, the profile choice, and
// the two service calls against a real TLS server.
#include "services/account/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/io/io.h"
#include "services/endpoints/endpoints.h"
#include "support/env.h"
#include "support/server.h"
#include "system/build/build.h"
#include "system/crypto/crypto.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Tests the stored account record on its own and against a local TLS server: its JSON form, token
// expiry, profile selection, file handling and the two service calls. Most checks start from one
// filled-in record and compare marshalled text, which covers the fields without naming them one by
// one. The service tests let the server answer from fixture variables that a test can change
// between calls, and compare the record before and after to see what a reply may touch.
class TempDir {
 public:
  // mkdtemp replaces the trailing X's in place, so it needs a writable buffer. The final name is
  // copied into path_ before that buffer goes away.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "account-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
void Spit(const std::string& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }

// A record with the optional fields set, so that marshalling it shows the full JSON. The selected
// profile matches the one in the list, and the patchlines are entered out of alphabetical order on
// purpose for the order check.
account::Account Sample() {
  account::Account a;
  a.Profiles = {{"Ayla", "0a1b-UUID", {"patchline.beta", "game.other"}}};
  a.Patchlines = {{"release", {"2026.01.20-abc", 120}}, {"beta", {"2026.01.21-def", 121}}};
  a.Token = {"access-1", "refresh-1", 1767225600};
  // The extra 250 ms make the fraction visible: it is written as ".25Z", without trailing zeros.
  a.TokenLastRefresh = account::Time(seconds(1767225600)) + milliseconds(250);
  a.SelectedProfile = "0a1b-UUID";
  a.SelectedChannel = "beta";
  a.EULAAcceptedAt = account::Time(seconds(1768348800));
  a.AnimatedBackground = false;
  a.Language = "en_US";
  return a;
}

TEST(AccountJsonTest, ExactForm) {
  // An empty record still writes profiles, patchlines and token, while optional fields that were
  // not set are left out.
  EXPECT_EQ(account::Account().Marshal(),
            R"({"profiles":[],"patchlines":{},"token":{"access_token":"","refresh_token":"","expires_at":0}})");
  // Key order is part of the expected text. "beta" comes before "release" although Sample enters
  // them the other way round.
  EXPECT_EQ(
      Sample().Marshal(),
      R"({"profiles":[{"username":"Ayla","uuid":"0a1b-UUID","entitlements":["patchline.beta","game.other"]}],)"
      R"("patchlines":{"beta":{"buildVersion":"2026.01.21-def","newest":121},"release":{"buildVersion":"2026.01.20-abc","newest":120}},)"
      R"("token":{"access_token":"access-1","refresh_token":"refresh-1","expires_at":1767225600},)"
      R"("token_last_refresh":"2026-01-01T00:00:00.25Z","selected_profile":"0a1b-UUID","selected_channel":"beta",)"
      R"("eula_accepted_at":"2026-01-14T00:00:00Z","animated_background":false,"language":"en_US"})");
  account::Account back;
  ASSERT_TRUE(back.Unmarshal(Sample().Marshal()));
  // Comparing the two texts covers the whole record, so a field lost while reading would show up
  // here.
  EXPECT_EQ(back.Marshal(), Sample().Marshal());
}

TEST(AccountJsonTest, DefaultsUnknownKeysAndOffsets) {
  account::Account a;
  ASSERT_TRUE(
      a.Unmarshal(R"({"profiles":null,"future_key":{"x":1},"eula_accepted_at":"2026-01-14T01:30:00.5+01:30"})"));
  // An absent setting reads as true, which is why Sample uses false to prove that the stored value
  // is kept.
  EXPECT_TRUE(a.GetAnimatedBackground());
  EXPECT_EQ(a.GetLanguage(), "");
  // Times are normalised to UTC: 01:30:00.5 at offset +01:30 becomes 00:00:00.5Z, with the half
  // second kept.
  EXPECT_EQ(account::FormatRFC3339(*a.EULAAcceptedAt), "2026-01-14T00:00:00.5Z");
  EXPECT_EQ(a.Marshal().find("future_key"), std::string::npos);  // dropped on the next save
}

TEST(AccountJsonTest, WrongShapes) {
  // Covers wrong types at several depths, an unparsable date, JSON that breaks off and text that
  // is no JSON. A wrong type deep inside must fail the whole read instead of falling back to a
  // default.
  for (std::string bad : std::vector<std::string>{
           R"([])", R"({"profiles":{}})", R"({"profiles":[{"uuid":7}]})", R"({"patchlines":{"r":{"newest":"1"}}})",
           R"({"token":{"expires_at":"soon"}})", R"({"eula_accepted_at":"yesterday"})",
           R"({"animated_background":"no"})", R"({"token":)", "Eplain garbage"}) {
    SCOPED_TRACE(bad);
    account::Account a;
    EXPECT_FALSE(a.Unmarshal(bad));
  }
}

TEST(TokenTest, ExpiryIsCutToWholeSecondsAndZeroInstantMeansNone) {
  account::Account a;
  oauth::Token t{"a", "Bearer", "r", account::Time(seconds(1767225600)) + milliseconds(500)};
  a.SetToken(t);
  // The stored expiry is whole seconds, so the 500 ms are dropped. Cutting downwards means a token
  // is never taken to live longer than it does.
  EXPECT_EQ(a.Token.ExpiresAt, 1767225600);
  ASSERT_TRUE(a.TokenLastRefresh);
  EXPECT_EQ(a.OAuthToken().Expiry, account::Time(seconds(1767225600)));

  a.SetToken(oauth::Token{"a", "Bearer", "r", std::nullopt});
  // -62135596800 is 0001-01-01T00:00:00Z in Unix seconds, the stored form of "no expiry".
  EXPECT_EQ(a.Token.ExpiresAt, -62135596800);
  account::Account back;
  ASSERT_TRUE(back.Unmarshal(a.Marshal()));
  EXPECT_FALSE(back.OAuthToken().Expiry);
  // Read as an ordinary date, that instant would make the token long expired. It has to turn back
  // into "no expiry" after a trip through the JSON, which keeps the token valid.
  EXPECT_TRUE(back.OAuthToken().Valid());
}

TEST(ProfileTest, SelectionIsExactAndMayOutliveItsProfile) {
  auto a = Sample();
  // UUIDs are compared with case, so this differs from the stored one. A failed selection leaves
  // the previous choice in place.
  auto err = a.SetCurrentProfile("0A1B-UUID");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "no profile with UUID 0A1B-UUID found");
  EXPECT_EQ(a.SelectedProfile, "0a1b-UUID");
  a.SelectedProfile = "gone";
  // Looking up a selection whose profile is gone finds nothing but does not clear it, so the
  // choice holds again if the profile returns.
  EXPECT_FALSE(a.GetCurrentProfile());
  EXPECT_EQ(a.SelectedProfile, "gone");
  ASSERT_TRUE(a.SetCurrentProfile("0a1b-UUID"));
  EXPECT_EQ(a.GetCurrentProfile()->Username, "Ayla");
  ASSERT_TRUE(a.SetCurrentProfile(std::nullopt));
  EXPECT_FALSE(a.SelectedProfile);
}

TEST(AccountFileTest, WritesOwnerOnlyAndReadsBack) {
  build::OverrideForTest(build::Version(), "release");
  TempDir dir;
  std::string path = dir / "account.dat";
  // The path given here is where SaveFile writes; a record read from a file reports that file
  // through Source().
  account::Account a(path);
  a.Profiles = Sample().Profiles;
  ASSERT_TRUE(a.SaveFile());
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask keeps just the permission bits. The file holds the tokens, so group and others get no
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = account::Account::ReadFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Source(), path);
  EXPECT_EQ(back->Marshal(), a.Marshal());
  build::OverrideForTest(build::Version(), "dev");

  // The missing-file error stays recognisable as such, so a caller can tell "never signed in" from
  // a damaged file.
  EXPECT_TRUE(io::IsNotExist(account::Account::ReadFile(dir / "missing.dat").error()));
  Spit(dir / "bad.json", R"({"profiles":"x"})");
  auto bad = account::Account::ReadFile(dir / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("could not unmarshal account data: ")) << bad.error().Message();

  // Delete needs the path alone: this record was never loaded from the file it removes.
  account::Account(dir / "account.dat").Delete();
  EXPECT_FALSE(fs::exists(path));
  testsupport::LogCapture logs;
  account::Account(dir / "account.dat").Delete();  // already gone: nothing to say
  EXPECT_TRUE(logs.Matching({"failed to delete account file"}).empty());
}

// Runs a TLS server whose handlers read status_ and body_ when a request arrives, so a test can
// change the next answer without registering the routes again. What the client sent is kept in
// query_ and auth_ for checking afterwards.
class AccountServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = server_.Routes();
    r.Get("/my-account/get-launcher-data", [this](const httplib::Request& req, httplib::Response& res) {
      query_ = req.params;
      auth_ = req.get_header_value("Authorization");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    r.Post("/my-account/accept-eula", [this](const httplib::Request& req, httplib::Response& res) {
      auth_ = req.get_header_value("Authorization");
      // A default of 200 becomes 204, a success without a body; other values pass through, which
      // is how a test makes this call fail.
      res.status = status_ == 200 ? 204 : status_;
    });
    // The port is known only once the server runs, so the endpoints are pointed at it after this
    // call.
    server_.Start();
    endpoints::ResetForTest("localhost:" + std::to_string(server_.Port()));
    client_.caBundle = testsupport::CaFile();
    // Adds the Authorization header that a signed-in client would send. Finding it on the server
    // shows that the account calls go through the client they are given.
    client_.middleware = [](http::Request& req, const http::RoundTrip& next) {
      req.headers.Set("Authorization", "Bearer test-access");
      return next(req);
    };
  }
  void TearDown() override { endpoints::ResetForTest(); }

  testsupport::HttpServer server_;
  http::Client client_;
  int status_ = 200;
  std::string body_;
  std::multimap<std::string, std::string> query_;
  std::string auth_;
};

TEST_F(AccountServiceTest, RefreshReplacesServiceFieldsOnly) {
  auto a = Sample();
  // Mixes a replaced profile, null entitlements and unknown keys, none of which may make the
  // refresh fail.
  body_ =
      R"({"owner":"o","profiles":[{"username":"New","uuid":"u2","entitlements":null}],"patchlines":{"release":{"buildVersion":"v","newest":130}},"extra":1})";
  ASSERT_TRUE(a.Refresh(client_, "login"));
  EXPECT_EQ(auth_, "Bearer test-access");
  EXPECT_EQ(query_.find("os")->second, "linux");
  EXPECT_EQ(query_.find("arch")->second, "amd64");
  EXPECT_EQ(a.Profiles.size(), 1u);
  EXPECT_EQ(a.Patchlines.at("release").Newest, 130);
  EXPECT_FALSE(a.EULAAcceptedAt);  // absent in the answer clears it
  // Token and selected channel are local choices that the service does not send, so a refresh must
  // leave them alone.
  EXPECT_EQ(a.Token.AccessToken, "access-1");
  EXPECT_EQ(a.SelectedChannel, "beta");
  EXPECT_GT(a.GetLastRefreshTime(), system_clock::now() - minutes(1));

  auto before = a.Marshal();
  // Three kinds of failure: an error status with valid JSON, a good status with the wrong shape,
  // and a body that is not JSON.
  for (auto [status, body] :
       std::vector<std::pair<int, std::string>>{{500, "{}"}, {200, "{\"profiles\":7}"}, {200, "<html>"}}) {
    status_ = status;
    body_ = body;
    auto r = a.Refresh(client_, "get_session_info");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("error fetching account launcher data: ")) << r.error().Message();
    // A failed refresh must change nothing, not even the refresh time, so the reply is checked
    // completely before it is applied.
    EXPECT_EQ(a.Marshal(), before);
  }
}

TEST_F(AccountServiceTest, AcceptEulaRecordsSixHoursAhead) {
  account::Account a;
  ASSERT_TRUE(a.AcceptEULA(client_));
  EXPECT_EQ(auth_, "Bearer test-access");
  // The clock is read after the call, so the difference can be at most six hours. The lower bound
  // leaves a minute for a slow run.
  auto ahead = *a.EULAAcceptedAt - system_clock::now();
  EXPECT_GT(ahead, hours(6) - minutes(1));
  EXPECT_LE(ahead, hours(6));
  status_ = 503;
  account::Account b;
  // The acceptance is recorded after the service agrees; on a 503 the record stays without a time.
  EXPECT_FALSE(b.AcceptEULA(client_));
  EXPECT_FALSE(b.EULAAcceptedAt);
}

TEST(Rfc3339Test, Table) {
  // An empty `out` means the text must be rejected. 20:00:00.5 at -04:00 crosses midnight into the
  // next day, and "2026-02-30" is well formed but no real date. A missing zone, a dot without
  // digits and trailing text are refused too.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"2026-01-14T00:00:00Z", "2026-01-14T00:00:00Z"},
      {"2026-01-13T23:59:00.123456789Z", "2026-01-13T23:59:00.123456789Z"},
      {"2026-01-14T02:00:00+02:00", "2026-01-14T00:00:00Z"},
      {"2026-01-13T20:00:00.5-04:00", "2026-01-14T00:00:00.5Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-01-14 00:00:00Z", std::nullopt},
      {"2026-01-14T00:00:00", std::nullopt},
      {"2026-01-14T00:00:00.Z", std::nullopt},
      {"2026-01-14T00:00:00Zjunk", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = account::ParseRFC3339(c.in);
    // An ASSERT, so that a wrong rejection ends the test before either optional is read below.
    ASSERT_EQ(t.has_value(), c.out.has_value());
    if (t) {
      EXPECT_EQ(account::FormatRFC3339(*t), *c.out);
    }
  }
}

}  // namespace
