// The test set-up end to end: every service host of the test domain resolves to the loopback
// server and passes certificate checks with the local CA handed over in a development build.
#include <gtest/gtest.h>

#include "net/jsonapi/json.h"
#include "services/endpoints/endpoints.h"
#include "support/env.h"
#include "support/server.h"
#include "system/build/build.h"

namespace {

TEST(EndpointsTls, ServiceHostsReachLoopbackWithTheTestCa) {
  std::string version = build::Version(), branch = build::Branch();
  testsupport::HttpServer server;
  server.Routes().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(nlohmann::json{{"host", req.get_header_value("Host")}, {"path", req.path}}.dump(),
                    "application/json");
  });
  int port = server.Start();
  ASSERT_GT(port, 0);
  build::OverrideForTest("1", "dev");
  endpoints::ResetForTest("localhost:" + std::to_string(port));
  testsupport::ScopedEnv ca("ORLITH_LAUNCHER_CA_BUNDLE", testsupport::CaFile());

  for (const auto& url : {endpoints::AccountLauncherData(), endpoints::GameSession(), endpoints::OAuthToken(),
                          endpoints::OAuthRedirect(), endpoints::NewsFeed()}) {
    auto got = jsonapi::Get<nlohmann::json>(nullptr, url);
    ASSERT_TRUE(got) << url << ": " << got.error().Message();
    EXPECT_EQ(url, "https://" + (*got)["host"].get<std::string>() + (*got)["path"].get<std::string>());
  }

  // Release builds ignore the variable: the local CA is not trusted there.
  build::OverrideForTest("1", "release");
  auto refused = jsonapi::Get<nlohmann::json>(nullptr, endpoints::AccountLauncherData());
  ASSERT_FALSE(refused);
  EXPECT_NE(errors::As<http::TransportError>(refused.error()), nullptr);
  build::OverrideForTest(version, branch);
  endpoints::ResetForTest();
}

}  // namespace
